# Sourced by the benchmark scripts: builds the Release programs they time,
# and starts and stops one zebServer on a free loopback port.

# build_release DIR: configures and builds zebServer, zebbuild and
# zeb_server_bench in DIR (Release, no tests) and sets $server, $client and
# $bench to them.
build_release() {
  local dir=$1
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQX_TESTS=OFF >/dev/null
  cmake --build "$dir" -j2 --target zebServer zebbuild zeb_server_bench >/dev/null
  server="$PWD/$dir/zebServer"
  client="$PWD/$dir/zebbuild"
  bench="$PWD/$dir/zeb_server_bench"
}

# The server helpers need $server and $bench (build_release sets them); they
# set $port and $pid.

# start_server_in DIR [flags...]: runs the server in DIR (its log there) and
# waits until its banner is in the log.
start_server_in() {
  local dir=$1
  shift
  port=$("$bench" freeport)
  (cd "$dir" && exec "$server" -p "$port" -localHost "$@" 2>/dev/null) &
  pid=$!
  for _ in $(seq 100); do
    [ -s "$dir/zebServer.log" ] && return 0
    sleep 0.05
  done
  echo "server did not start" >&2
  exit 1
}

stop_server_pid() {
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
}
