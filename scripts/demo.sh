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

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/server" "$work/client"

# A free port: start the server on a random high port and ask it who it is;
# another port when that one is taken. Bounded: 10 ports, 5 s each.
port=""
for attempt in $(seq 1 10); do
  candidate=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
  (cd "$work/server" && exec "$repo/build/zebServer" -p "$candidate" -localHost \
      >"$work/server/server.out" 2>&1) &
  server_pid=$!
  for tick in $(seq 1 50); do
    if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
    if (cd "$work/client" && ZEB_CONNECT_RETRY_TIMES=1 \
          "$repo/build/zebbuild" -h "127.0.0.1@$candidate" -testServer >/dev/null 2>&1); then
      port=$candidate
      break
    fi
    sleep 0.1
  done
  [ -n "$port" ] && break
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
done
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
