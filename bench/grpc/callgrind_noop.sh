#!/usr/bin/env bash
# Processor instructions per unary Noop call of our server (bench-grpc-server, one worker
# loop), counted by callgrind: h2load makes a warm-up of calls, the counters are zeroed, then
# CALLS calls (one connection, 16 in flight) are counted and the total is divided by CALLS.
# A figure that the machine's other load does not move, unlike req/s.
#
#   bench/grpc/callgrind_noop.sh [build-bench/bin]     (CALLS=20000 by default)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin_dir=${1:-build-bench/bin}
calls=${CALLS:-20000}
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

printf '\0\0\0\0\0' >"$work/empty"
valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
  "$bin_dir/bench-grpc-server" 0 1 >"$work/stdout" 2>"$work/stderr" &
server=$!
for _ in $(seq 600); do
  grep -q "listening on" "$work/stdout" 2>/dev/null && break
  sleep 0.1
done
port=$(awk '/listening on/ {print $3}' "$work/stdout")
[ -n "$port" ] || { echo "the server did not start" >&2; cat "$work/stderr" >&2; exit 1; }

noop() {
  h2load -n "$1" -c 1 -m 16 -d "$work/empty" -H "content-type: application/grpc" \
    -H "te: trailers" "http://127.0.0.1:$port/velmora.agent.v2.Agent/Noop" >"$work/h2load"
  grep -q "$1 succeeded" "$work/h2load" || { cat "$work/h2load" >&2; exit 1; }
}

noop 2000
callgrind_control -z "$server" >/dev/null 2>&1
noop "$calls"
callgrind_control -d "$server" >/dev/null 2>&1
dump=$(ls "$work"/callgrind.out.* | head -1)
total=$(awk '/^(summary|totals):/ {print $2; exit}' "$dump")
echo "calls: $calls  instructions: $total  per call: $((total / calls))"
