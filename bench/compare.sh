#!/usr/bin/env bash
# Our figures beside a reference measured in the same run, as ratios (the
# machine is shared and noisy: compare the ratio, not the absolute time).
# Every server runs on a loopback port in a temporary directory; every row
# is measured --repeat times and its median shown.
#
#   row          ours                                   reference
#   -ib          256 MiB input sent by zebbuild         plain TCP copy into a file (socat)
#   -ob          256 MiB output fetched by zebbuild     the same plain copy
#   trivial      zebbuild -b true, -w 4: p50, p99       a distcc job of a do-nothing compiler
#   8 clients    builds/s at -w 4                       4 distcc clients: jobs/s
#   small files  1000 inputs of 1 KiB: cost per file    (a loopback round trip, about 60 us)
#   peak RSS     a worker's peak RSS, 256 MiB in / out  (bounded by the window, not the size)
#   pool         builds/s through HAProxy, and with TLS  the same builds direct (bench/pool_bench.sh)
#
# The distcc rows need distcc (scripts/deps.sh installs it); "n/a" without.
# Rows are functions (row_*), each printing its lines; add one beside them
# and list it in `rows`.
#
# Usage: bench/compare.sh [--short] [--repeat N] [build-dir]
#   --short: 32 MiB transfers, 100 small files, fewer builds (CI).
set -euo pipefail
cd "$(dirname "$0")/.."
short=0
repeat=3
while [ $# -gt 0 ]; do
  case "$1" in
    --short) short=1; shift ;;
    --repeat) repeat=$2; shift 2 ;;
    *) break ;;
  esac
done
dir=${1:-build-release}
. bench/server_lib.sh
build_release "$dir"

if [ "$short" = 1 ]; then
  mib=32; small=100; builds=100; conc_each=25
else
  mib=256; small=1000; builds=1000; conc_each=100
fi

work=$(mktemp -d)
# distccd runs its jobs as its own user: it must reach the compiler here.
chmod 755 "$work"
pid=""
dpid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$dpid" ]; then kill "$dpid" 2>/dev/null || true; wait "$dpid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -m 1777 "$work/srv" "$work/cli"
start_server_in "$work/srv" -w 4
host="127.0.0.1@$port"

# ---------------------------------------------------------------- helpers

# The median of the numbers on standard input.
median() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "nan"; else print v[int((NR+1)/2)]}'; }
# field NAME: the value of NAME=value in the text on standard input.
field() { tr ' ' '\n' | awk -F= -v k="$1" '$1 == k {print $2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b + 0 == 0) print "n/a"; else printf "%.2f", a / b}'; }
mbps() { awk -v bytes="$1" -v ms="$2" 'BEGIN {printf "%.0f", bytes / ms / 1000}'; }
row() { printf '%-34s %-26s %-30s %s\n' "$1" "$2" "$3" "$4"; }

# One whole zebbuild run in the client directory; its milliseconds.
zeb_ms() { (cd "$work/cli" && "$bench" runs 1 "$client" -h "$host" "$@") 2>&1 >/dev/null | field median_ms; }

big="$work/big.bin"
head -c $((mib << 20)) /dev/urandom >"$big"
bytes=$((mib << 20))

# The plain copy: a socat listening on a loopback port writes what arrives
# into a file; once it listens, a second socat sends the file. Timed from
# the sender's start until the receiver has written the file and ended.
plain_ms() {
  local p rpid t0 t1
  p=$("$bench" freeport)
  rm -f "$work/plain.out"
  socat -u -b 262144 "TCP-LISTEN:$p,bind=127.0.0.1,reuseaddr" "CREATE:$work/plain.out" &
  rpid=$!
  for _ in $(seq 200); do
    [ -n "$(ss -Hltn "sport = :$p")" ] && break
    sleep 0.01
  done
  t0=$EPOCHREALTIME
  socat -u -b 262144 "OPEN:$big" "TCP:127.0.0.1:$p"
  wait "$rpid"
  t1=$EPOCHREALTIME
  rm -f "$work/plain.out"
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", (b - a) * 1000}'
}

# A transfer row: each repetition times the plain copy and then ours, side
# by side, so that a change of the machine's load hits both; the ratio is
# the median of the repetitions' ratios. $1 is the row's label, the rest the
# zebbuild arguments; `before_run` (when set) runs before each of ours.
transfer_row() {
  local label=$1 plain ours pairs
  shift
  if ! command -v socat >/dev/null; then
    row "$label" "n/a (needs socat)" "" ""
    return
  fi
  pairs=$(for _ in $(seq "$repeat"); do
    plain=$(plain_ms)
    [ -z "${before_run:-}" ] || "$before_run"
    ours=$(zeb_ms "$@")
    echo "$plain $ours"
  done)
  plain=$(echo "$pairs" | awk '{print $1}' | median)
  ours=$(echo "$pairs" | awk '{print $2}' | median)
  r=$(echo "$pairs" | awk '{printf "%.3f\n", $1 / $2}' | median)
  row "$label" "$(mbps "$bytes" "$ours") MB/s" "plain TCP copy $(mbps "$bytes" "$plain") MB/s" \
    "ratio $(printf '%.2f' "$r") (target >= 0.8)"
}

row_transfer_in() {
  before_run="" transfer_row "$mib MiB input sent (-ib)" -b true -ib "$big"
}

# The output is removed before each run, as the plain copy's is.
remove_output() { rm -f "$work/cli/out.bin"; }

row_transfer_out() {
  # The script links the big file into the build directory: no copy.
  before_run=remove_output transfer_row "$mib MiB output fetched (-ob)" -b "ln $big out.bin" \
    -ob out.bin
  remove_output
}

# distcc: a daemon on a loopback port and a do-nothing compiler ("-E"
# copies the source, anything else makes an empty output).
distcc_ready=0
start_distcc() {
  command -v distcc >/dev/null && command -v distccd >/dev/null || return 1
  cat >"$work/nullcc" <<'EOF'
#!/bin/sh
out=""; pre=0; src=""
while [ $# -gt 0 ]; do
  case "$1" in -E) pre=1 ;; -o) out=$2; shift ;; -*) ;; *) src=$1 ;; esac
  shift
done
if [ "$pre" = 1 ]; then cat "$src"; else : >"$out"; fi
EOF
  chmod 755 "$work/nullcc"
  echo "int x;" >"$work/cli/x.c"
  dport=$("$bench" freeport)
  local as_user=()
  [ "$(id -u)" -ne 0 ] || as_user=(--user nobody)
  distccd --no-detach --daemon --allow 127.0.0.1 --listen 127.0.0.1 --port "$dport" --jobs 4 \
    --enable-tcp-insecure "${as_user[@]}" --log-stderr 2>/dev/null &
  dpid=$!
  mkdir -p "$work/distcc"
  # A job that finds the daemon not yet listening would otherwise put the
  # host on distcc's back-off list for a minute, failing every job after it.
  export DISTCC_HOSTS="127.0.0.1:$dport/4" DISTCC_FALLBACK=0 DISTCC_DIR="$work/distcc" \
    DISTCC_BACKOFF_PERIOD=0
  distcc_job="$(command -v distcc) $work/nullcc -c x.c -o x.o"
  for _ in $(seq 200); do
    [ -n "$(ss -Hltn "sport = :$dport")" ] && break
    sleep 0.05
  done
  for _ in $(seq 100); do
    (cd "$work/cli" && $distcc_job 2>/dev/null) && return 0
    sleep 0.05
  done
  echo "compare.sh: the distcc reference did not answer on port $dport" >&2
  return 1
}

row_trivial() {
  local out p50 p99 dref="n/a" dr="" ratio50
  out=$(for _ in $(seq "$repeat"); do
    (cd "$work/cli" && "$bench" runs "$builds" "$client" -h "$host" -b true) 2>&1 >/dev/null
  done)
  p50=$(echo "$out" | while read -r l; do echo "$l" | field median_ms; done | median)
  p99=$(echo "$out" | while read -r l; do echo "$l" | field p99_ms; done | median)
  if [ "$distcc_ready" = 1 ]; then
    dr=$(for _ in $(seq "$repeat"); do
      (cd "$work/cli" && "$bench" runs "$builds" $distcc_job) 2>&1 >/dev/null | field median_ms
    done | median)
    dref="distcc job p50 $dr ms"
    ratio50="ratio $(ratio "$dr" "$p50")"
  else
    ratio50="ratio n/a"
  fi
  row "trivial build (-b true, -w 4)" "p50 $p50 ms, p99 $p99 ms" "$dref" \
    "$ratio50 (target p50 <= 3, p99 <= 8 ms)"
}

row_concurrent() {
  local ours dref="n/a" dr r="n/a"
  ours=$(for _ in $(seq "$repeat"); do
    "$bench" throughput "$port" "$((conc_each * 8))" 8 | field builds_per_s
  done | median)
  if [ "$distcc_ready" = 1 ]; then
    dr=$(for _ in $(seq "$repeat"); do
      (cd "$work/cli" && "$bench" parallel 4 "$conc_each" $distcc_job) 2>&1 >/dev/null | field runs_per_s
    done | median)
    dref="distcc, 4 clients: $dr jobs/s"
    r=$(ratio "$ours" "$dr")
  fi
  row "8 clients, -w 4" "$ours builds/s" "$dref" "ratio $r (target >= 500 builds/s)"
}

row_small_files() {
  local names=() trivial many per
  mkdir -p "$work/cli/small"
  for i in $(seq "$small"); do
    head -c 1024 "$big" >"$work/cli/small/f$i.c"
    names+=("small/f$i.c")
  done
  trivial=$(for _ in $(seq "$repeat"); do
    (cd "$work/cli" && "$bench" runs 20 "$client" -h "$host" -b true) 2>&1 >/dev/null | field median_ms
  done | median)
  many=$(for _ in $(seq "$repeat"); do
    (cd "$work/cli" && "$bench" runs 5 "$client" -h "$host" -b true -ib "${names[@]}") 2>&1 >/dev/null |
      field median_ms
  done | median)
  per=$(awk -v m="$many" -v t="$trivial" -v n="$small" 'BEGIN {printf "%.1f", (m - t) * 1000 / n}')
  row "$small inputs of 1 KiB" "$per us per file" "(loopback round trip ~60 us)" \
    "whole build $many ms (target <= 100 us per file)"
}

row_peak_rss() {
  local in out
  in=$(cd "$work/cli" && "$bench" peakrss "$pid" "$client" -h "$host" -b true -ib "$big" 2>&1 \
    >/dev/null | field peak_rss_kib)
  out=$(cd "$work/cli" && "$bench" peakrss "$pid" "$client" -h "$host" -b "ln $big out.bin" \
    -ob out.bin 2>&1 >/dev/null | field peak_rss_kib)
  rm -f "$work/cli/out.bin"
  row "worker peak RSS, $mib MiB" "in $in KiB, out $out KiB" "" \
    "(target: bounded by the window, not the file)"
}

# A pool behind HAProxy (bench/pool_bench.sh, in one run of it): whole
# zebbuild runs from 8 loops against one server directly, through HAProxy
# and through HAProxy's TLS frontend.
row_pool() {
  local out line f
  out=$(bash bench/pool_bench.sh $([ "$short" = 1 ] && echo --short) "$dir" 2>&1) || {
    row "pool builds/s, 8 clients" "failed" "" ""
    return
  }
  if ! line=$(grep '^zebbuild builds/s' <<<"$out"); then
    row "pool builds/s, 8 clients" "n/a (needs haproxy, openssl)" "" ""
    return
  fi
  read -r -a f <<<"${line#zebbuild builds/s (8 cl.)}"
  row "pool builds/s, 8 clients" "HAProxy ${f[1]}, TLS ${f[3]}" "direct ${f[0]}" \
    "$(ratio "${f[1]}" "${f[0]}"), TLS $(ratio "${f[3]}" "${f[0]}")"
}

rows=(row_transfer_in row_transfer_out row_trivial row_concurrent row_small_files row_peak_rss
      row_pool)
# ZEB_COMPARE_ROWS="row_a row_b" runs only those rows.
if [ -n "${ZEB_COMPARE_ROWS:-}" ]; then read -r -a rows <<<"$ZEB_COMPARE_ROWS"; fi

# ---------------------------------------------------------------- run

if start_distcc; then distcc_ready=1; fi
echo "compare.sh: $(nproc) cores, $(uname -r), repeat $repeat, medians; server -w 4 on loopback"
row "what" "ours" "reference (same run)" "ratio / target"
for r in "${rows[@]}"; do "$r"; done
