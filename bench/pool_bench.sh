#!/usr/bin/env bash
# A pool behind HAProxy on loopback, in one run: builds per second of one
# server at -w 4 reached directly, through HAProxy with 1 and with 3 servers
# behind it, and through HAProxy's TLS frontend; what the balancer adds to
# one connection; what TLS costs one zebbuild run and a file transfer.
# All servers run without logon (-a 0) on this machine: with 3 servers on
# the same cores the figure shows the balancer's overhead, not a pool's
# capacity (docs/scaling.md says how to read them).
#
#   row                         what is timed
#   packets builds/s            zeb_server_bench throughput: 8 client processes, trivial builds
#   connection p50/p99          zeb_server_bench latency: one build after another (the
#                               balancer's cost per connection is the difference)
#   zebbuild -testServer ms     one whole zebbuild run after another (median): the TLS
#                               handshake's cost per build is the difference
#   zebbuild builds/s           8 loops of whole zebbuild runs (-b true): direct, HAProxy, HAProxy+TLS
#   zebbuild -ib MB/s           one zebbuild sending a file: direct, HAProxy, HAProxy+TLS
#
# Needs haproxy and openssl (scripts/deps.sh); exits 0 with a note without.
# Usage: bench/pool_bench.sh [--short] [build-dir]
#   --short: fewer builds and a 16 MiB file (CI).
set -euo pipefail
cd "$(dirname "$0")/.."
short=0
if [ "${1:-}" = "--short" ]; then short=1; shift; fi
dir=${1:-build-release}
for tool in haproxy openssl; do
  if ! command -v "$tool" >/dev/null; then
    echo "pool_bench: $tool is not installed; skipped (scripts/deps.sh installs it)"
    exit 0
  fi
done
. bench/server_lib.sh
build_release "$dir"
if [ "$short" = 1 ]; then
  builds=200; loops_each=10; mib=16
else
  builds=2000; loops_each=40; mib=128
fi

work=$(mktemp -d)
pids=()
hap_pid=""
cleanup() {
  local p
  if [ -n "$hap_pid" ]; then kill "$hap_pid" 2>/dev/null || true; wait "$hap_pid" 2>/dev/null || true; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Three servers at -w 4 that believe the balancer's PROXY header.
ports=()
export ZEB_TRUSTED_PROXIES=127.0.0.1
for i in 1 2 3; do
  mkdir -m 1777 "$work/s$i"
  start_server_in "$work/s$i" -w 4 -a 0
  pids+=("$pid")
  ports+=("$port")
done
unset ZEB_TRUSTED_PROXIES
mkdir -m 1777 "$work/cli"

# A CA and a certificate for "localhost", as HAProxy reads it.
(
  cd "$work"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 2 -subj "/CN=Bench CA" 2>/dev/null
  openssl req "${ec[@]}" -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null
  printf 'subjectAltName=DNS:localhost\n' >ext.cnf
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.crt \
    -days 2 -extfile ext.cnf 2>/dev/null
  cat srv.crt srv.key >srv.pem
)

# One balancer: a plain and a TLS frontend to the first server alone, and a
# plain one to all three; the health check of the shipped configuration.
p1=$("$bench" freeport); tls1=$("$bench" freeport); p3=$("$bench" freeport)
checks=$(grep -E '^\s*(option tcp-check|tcp-check )' deploy/haproxy/zebserver.cfg)
{
  cat <<EOF
global
    maxconn 2048
defaults
    mode tcp
    timeout client 1h
    timeout server 1h
    timeout connect 5s
    timeout queue 60s
    timeout check 5s
frontend one
    bind 127.0.0.1:$p1
    default_backend one
frontend one_tls
    bind 127.0.0.1:$tls1 ssl crt $work/srv.pem
    default_backend one
frontend three
    bind 127.0.0.1:$p3
    default_backend three
backend one
    balance leastconn
$checks
    default-server check inter 2s send-proxy-v2
    server s1 127.0.0.1:${ports[0]} maxconn 4
backend three
    balance leastconn
$checks
    default-server check inter 2s send-proxy-v2
EOF
  for i in 0 1 2; do echo "    server s$i 127.0.0.1:${ports[$i]} maxconn 4"; done
} >"$work/haproxy.cfg"
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.out" 2>&1 &
hap_pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$tls1") 2>/dev/null && break
  sleep 0.05
done

field() { tr ' ' '\n' | awk -F= -v k="$1" '$1 == k {print $2}'; }
row() { printf '%-28s %-14s %-14s %-14s %s\n' "$1" "$2" "$3" "$4" "$5"; }

# builds/s of `loops` loops of `each` zebbuild runs against HOST@PORT with
# the extra flags; every run must succeed.
zeb_rate() {
  local host=$1 loops=$2 each=$3
  shift 3
  local start end i fails="$work/fails"
  local loop_pids=()
  : >"$fails"
  start=$(date +%s.%N)
  for i in $(seq "$loops"); do
    (
      cd "$work/cli"
      for _ in $(seq "$each"); do
        ZEB_TLS_CA="$work/ca.pem" "$client" -h "$host" "$@" -b true >/dev/null 2>&1 || echo x >>"$fails"
      done
    ) &
    loop_pids+=($!)
  done
  wait "${loop_pids[@]}"
  end=$(date +%s.%N)
  if [ -s "$fails" ]; then echo "FAILED($(wc -l <"$fails"))"; return; fi
  awk -v n=$((loops * each)) -v a="$start" -v b="$end" 'BEGIN {printf "%.1f", n / (b - a)}'
}

# Milliseconds of one zebbuild -testServer run against HOST@PORT (the
# median of `runs` one after another): a whole client run, connection and
# TLS handshake included.
query_ms() {
  local host=$1 runs=$2
  shift 2
  local i a b
  for i in $(seq "$runs"); do
    a=$(date +%s%N)
    (cd "$work/cli" && ZEB_TLS_CA="$work/ca.pem" "$client" -h "$host" "$@" -testServer >/dev/null 2>&1) ||
      { echo FAILED; return; }
    b=$(date +%s%N)
    echo $(((b - a) / 1000))
  done | sort -n | awk '{v[NR]=$1} END {printf "%.2f", v[int((NR+1)/2)] / 1000}'
}

# MB/s of one zebbuild sending the big file to HOST@PORT.
send_rate() {
  local host=$1
  shift
  local start end
  start=$(date +%s.%N)
  (cd "$work/cli" && ZEB_TLS_CA="$work/ca.pem" "$client" -h "$host" "$@" -ib big.bin -b true \
     >/dev/null 2>&1) || { echo FAILED; return; }
  end=$(date +%s.%N)
  awk -v bytes=$((mib << 20)) -v a="$start" -v b="$end" 'BEGIN {printf "%.0f", bytes / (b - a) / 1e6}'
}

echo "== pool on loopback: 3 servers at -w 4 (no logon), HAProxy $(haproxy -v | head -1 | awk '{print $3}')"
row "row" "direct" "HAProxy 1" "HAProxy 3" "HAProxy 1 TLS"

d=$("$bench" throughput "${ports[0]}" "$builds" 8 | field builds_per_s)
h1=$("$bench" throughput "$p1" "$builds" 8 | field builds_per_s)
h3=$("$bench" throughput "$p3" "$builds" 8 | field builds_per_s)
row "packets builds/s (8 cl.)" "$d" "$h1" "$h3" "-"

dl=$("$bench" latency "${ports[0]}" $((builds / 2)))
hl=$("$bench" latency "$p1" $((builds / 2)))
row "connection p50/p99 ms" "$(echo "$dl" | field median_ms)/$(echo "$dl" | field p99_ms)" \
  "$(echo "$hl" | field median_ms)/$(echo "$hl" | field p99_ms)" "-" "-"

qd=$(query_ms "127.0.0.1@${ports[0]}" "$loops_each")
qh=$(query_ms "127.0.0.1@$p1" "$loops_each")
qt=$(query_ms "localhost@$tls1" "$loops_each" -tls)
row "zebbuild -testServer ms" "$qd" "$qh" "-" "$qt"

zd=$(zeb_rate "127.0.0.1@${ports[0]}" 8 "$loops_each")
zh=$(zeb_rate "127.0.0.1@$p1" 8 "$loops_each")
z3=$(zeb_rate "127.0.0.1@$p3" 8 "$loops_each")
zt=$(zeb_rate "localhost@$tls1" 8 "$loops_each" -tls)
row "zebbuild builds/s (8 cl.)" "$zd" "$zh" "$z3" "$zt"

head -c $((mib << 20)) /dev/urandom >"$work/cli/big.bin"
sd=$(send_rate "127.0.0.1@${ports[0]}")
sh=$(send_rate "127.0.0.1@$p1")
st=$(send_rate "localhost@$tls1" -tls)
row "zebbuild -ib ${mib} MiB MB/s" "$sd" "$sh" "-" "$st"
