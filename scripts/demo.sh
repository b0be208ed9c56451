#!/usr/bin/env bash
# A real remote build on this machine: builds zebServer and zebbuild, starts
# a zebServer on a free local port in a temporary directory, sends the C
# sources and Makefile of scripts/demo/ to it with zebbuild, lets the server
# run "make", fetches the binary back, runs it, and stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target zebServer zebbuild

source scripts/server_lib.sh
work=$(mktemp -d)
cleanup() {
  stop_zeb_server
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/server" "$work/client"

start_zeb_server "$repo/build/zebServer" "$work/server" "$work/server/zebServer.log" \
  "$work/server/server.out" || true
if [ -z "$port" ]; then
  echo "demo: could not start zebServer on a local port" >&2
  cat "$work/server/server.out" >&2 || true
  exit 1
fi
echo "== zebServer listening on 127.0.0.1:$port (in $work/server)"

cp scripts/demo/hello.c scripts/demo/greet.c scripts/demo/greet.h scripts/demo/Makefile \
   "$work/client/"
cd "$work/client"
echo "== zebbuild -h 127.0.0.1@$port -b make -i hello.c greet.c greet.h Makefile -ob hello"
set +e
"$repo/build/zebbuild" -h "127.0.0.1@$port" -b make \
    -i hello.c greet.c greet.h Makefile -ob hello
rc=$?
set -e
echo "== zebbuild exit code: $rc"
if [ "$rc" -ne 0 ]; then
  echo "demo: the remote build failed" >&2
  exit "$rc"
fi
chmod +x hello
echo "== running the fetched binary ./hello:"
./hello
