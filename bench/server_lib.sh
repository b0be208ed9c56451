# Sourced by the benchmark scripts: starts and stops one zebServer on a free
# loopback port. Needs $server, $bench; sets $port and $pid.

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
