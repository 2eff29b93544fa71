#!/usr/bin/env bash
# Client-side cost of one agent turn with one tool call: a Python host driving
# vey through ctypes (benchmarks/agent-loop-vey.py, one vey_invoke per turn)
# beside the official `@openai/agents` npm SDK (benchmarks/agent-loop-sdk.mjs,
# one run per turn), the same agent and tool against the same local fake
# (benchmarks/agent-loop-server.cpp: answers at once from ready-made bytes, in
# its own process, so its CPU is not counted). Each client runs ROUNDS times in
# a fresh process, alternating; each process warms up with WARMUP turns, then
# times TURNS turns. Shown per client: the lowest wall time and the lowest CPU
# time per turn over its rounds (CPU of the client process, all its threads),
# and the largest peak resident memory of its processes. The summary compares
# CPU time per turn, the figure least disturbed by other load on the machine.
#
#   scripts/bench agent-loop [TURNS] [ROUNDS] [WARMUP]
set -euo pipefail
build=$1
turns=${2:-500}
rounds=${3:-3}
warmup=${4:-50}
cd "$(dirname "$0")/.."

cmake --build "$build" -j "$(nproc)" --target vey_capi agent-loop-server >&2
library="$PWD/$build/lib/ffi/vey_capi.so"
server="$build/benchmarks/agent-loop-server"
if [ ! -d node_modules/@openai/agents ]; then
  echo "agent-loop: the @openai/agents npm package is missing (npm ci)" >&2
  exit 1
fi

# The server reports its figures on standard error when it ends, after the
# summary line would have been printed: they are not wanted here.
coproc SERVER { exec "$server" 2>/dev/null; }
server_pid=$SERVER_PID
trap 'exec {SERVER[1]}>&- 2>/dev/null || true; kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
read -r word port <&"${SERVER[0]}"
[ "$word" = PORT ] || { echo "agent-loop: the fake server did not start" >&2; exit 1; }

vey_runs=""
sdk_runs=""
for _ in $(seq "$rounds"); do
  vey_runs+="$(python3 benchmarks/agent-loop-vey.py "$library" "$port" "$warmup" "$turns")"$'\n'
  sdk_runs+="$(node benchmarks/agent-loop-sdk.mjs "$port" "$warmup" "$turns")"$'\n'
done

best() {  # reads "turns N wall S cpu C maxrss K" lines; prints the lowest wall and cpu ms/turn, peak MiB
  awk -v want="$turns" '
    $2 != want { print "agent-loop: wrong turn count " $2 > "/dev/stderr"; bad = 1 }
    { wall = $4 * 1000 / $2; cpu = $6 * 1000 / $2
      if (n++ == 0 || wall < best_wall) best_wall = wall
      if (n == 1 || cpu < best_cpu) best_cpu = cpu
      if ($8 > peak) peak = $8 }
    END { if (bad || n == 0) exit 1; printf "%.3f %.3f %.1f\n", best_wall, best_cpu, peak / 1024 }'
}
read -r vey_wall vey_cpu vey_mem < <(printf '%s' "$vey_runs" | best)
read -r sdk_wall sdk_cpu sdk_mem < <(printf '%s' "$sdk_runs" | best)

echo "turns per round: $turns (after $warmup warm-up turns), rounds: $rounds each; one turn = 2 model calls + 1 tool call"
printf '%-14s wall %8s ms/turn  cpu %8s ms/turn  peak memory %7s MiB\n' \
  vey "$vey_wall" "$vey_cpu" "$vey_mem" openai-agents "$sdk_wall" "$sdk_cpu" "$sdk_mem"
ratio=$(awk -v a="$vey_cpu" -v b="$sdk_cpu" 'BEGIN { printf "%.2f", b / a }')
echo "agent-loop: vey ${vey_cpu} ms/turn | openai-agents ${sdk_cpu} ms/turn | ratio ${ratio}"
