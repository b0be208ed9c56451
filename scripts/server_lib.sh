# Sourced by the scripts that run a real zebServer (the demo, the package
# check): starts one on a free loopback port and stops it again.
#
# start_zeb_server SERVER DIR LOG OUT [flags...]
#   Runs SERVER -p <port> -localHost [flags] in DIR, standard output and
#   error to OUT, and waits until its banner is in LOG (the log it writes:
#   DIR/zebServer.log, or the caller's ZEB_SERVER_LOG). The port is a random
#   high one; another is tried when the server cannot listen there. Bounded:
#   10 ports, 5 s each. Sets `port` and `server_pid`; returns 1 when no port
#   worked.
# stop_zeb_server
#   Ends the server started last, if it still runs. Safe to call twice (the
#   callers' exit traps call it).

server_pid=""
port=""

start_zeb_server() {
  local program=$1 dir=$2 log=$3 out=$4
  shift 4
  local attempt tick candidate
  port=""
  for attempt in $(seq 1 10); do
    candidate=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    (cd "$dir" && exec "$program" -p "$candidate" -localHost "$@" </dev/null >"$out" 2>&1) &
    server_pid=$!
    for tick in $(seq 1 50); do
      if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
      if grep -q "Ready to serve build clients on port: $candidate" "$log" 2>/dev/null; then
        port=$candidate
        return 0
      fi
      sleep 0.1
    done
    stop_zeb_server
  done
  return 1
}

stop_zeb_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=""
}
