#!/usr/bin/env bash
# Many concurrent turns: N turns at once (one weather tool call each) against
# a local chat-completions fake that answers every request after 500 ms
# (benchmarks/agent-loop-server.cpp in its own process; its lateness, how far
# behind the due time it sent answers, is shown to check that it is not the
# bottleneck). vey: a Python host starts one runtime per turn, each on a new
# state database, then every turn with vey_stream_start, and polls the handles
# from a few threads (benchmarks/scale-vey.py), in three configurations: the
# tool as a Python host handler, the same with the interpreter's switch
# interval raised to 0.05 s (sys.setswitchinterval), and the tool registered
# without a handler (the library answers it). Beside it the official
# `@openai/agents` SDK runs N `run` calls under Promise.all in one Node process
# with a JavaScript tool, its own form (benchmarks/scale-sdk.mjs).
#
# Every configuration runs RUNS times per N (default 5) in a fresh process,
# interleaved: each round runs every configuration once, starting one further
# along the list each round. Shown per N and configuration: minimum, median
# and maximum of the wall time until all N turns ended and of the CPU seconds
# of the client process; the largest peak resident memory and peak thread
# count over the runs; the medians of the start-up of the N runtimes (wall and
# CPU) and of the threads per idle runtime. The summary compares the median
# wall times with plain Python host tools (no switch interval set) at the
# largest N.
#
#   scripts/bench scale [--runs RUNS] [N...]      (default: 100 1000 3000)
set -euo pipefail
build=$1
shift
runs=5
if [ "${1-}" = --runs ]; then
  runs=${2-}
  shift $(($# < 2 ? 1 : 2))
fi
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "scale: --runs needs a positive count, not '$runs'" >&2; exit 2; }
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100 1000 3000)
cd "$(dirname "$0")/.."

cmake --build "$build" -j "$(nproc)" --target vey_capi agent-loop-server >&2
library="$PWD/$build/lib/ffi/vey_capi.so"
server="$build/benchmarks/agent-loop-server"
if [ ! -d node_modules/@openai/agents ]; then
  echo "scale: the @openai/agents npm package is missing (npm ci)" >&2
  exit 1
fi
# Every runtime holds a database file and its connections' descriptors.
ulimit -n "$(ulimit -Hn)"

server_log=$(mktemp)
coproc SERVER { exec "$server" 500 2>"$server_log"; }
server_pid=$SERVER_PID
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; rm -f "$server_log"' EXIT
read -r word port <&"${SERVER[0]}"
[ "$word" = PORT ] || { echo "scale: the fake server did not start" >&2; exit 1; }

labels=("vey host tool" "vey host tool, switch 0.05 s" "vey native tool" "openai-agents")
run_config() {  # run_config INDEX N: prints the client's one line
  case $1 in
    0) python3 benchmarks/scale-vey.py "$library" "$port" "$2" host ;;
    1) python3 benchmarks/scale-vey.py --switch-interval 0.05 "$library" "$port" "$2" host ;;
    2) python3 benchmarks/scale-vey.py "$library" "$port" "$2" native ;;
    3) node benchmarks/scale-sdk.mjs "$port" "$2" ;;
  esac
}

field() {  # field NAME: the value after NAME on each line of standard input
  awk -v name="$1" '{ for (i = 1; i < NF; i += 2) if ($i == name) print $(i + 1) }'
}
# Values one a line on standard input; prints "min median max" with FORMAT,
# or "median" or "max" alone.
stats() {  # stats FORMAT [median|max]
  sort -g | awk -v format="$1" -v only="${2-}" '
    { v[++n] = $1 }
    END {
      median = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      if (only == "median") printf format, median
      else if (only == "max") printf format, v[n]
      else printf format " " format " " format, v[1], median, v[n]
    }'
}

header='%-34s %20s %20s %8s %8s %8s %9s %11s\n'
printf "$header" "N, client" "wall s min/med/max" "cpu s min/med/max" "rss MiB" "threads" "start s" "start cpu" \
  "idle thr/rt"
for n in "${sizes[@]}"; do
  results=("" "" "" "")
  for round in $(seq 0 $((runs - 1))); do
    for step in "${!labels[@]}"; do
      k=$(((round + step) % ${#labels[@]}))
      line=$(run_config "$k" "$n")
      results[k]+="$line"$'\n'
      echo "scale: N $n, round $((round + 1))/$runs, ${labels[k]}: $line" >&2
    done
  done
  for k in "${!labels[@]}"; do
    lines=${results[k]}
    printf "$header" "$n ${labels[k]}" \
      "$(field wall <<<"$lines" | stats %6.2f)" "$(field cpu <<<"$lines" | stats %6.2f)" \
      "$(field maxrss <<<"$lines" | awk '{ print $1 / 1024 }' | stats %.0f max)" \
      "$(field threads <<<"$lines" | stats %d max)" "$(field start <<<"$lines" | stats %.2f median)" \
      "$(field start_cpu <<<"$lines" | stats %.2f median)" "$(field idle_threads <<<"$lines" | stats %.2f median)"
  done
  last_vey=$(field wall <<<"${results[0]}" | stats %.2f median)
  last_sdk=$(field wall <<<"${results[3]}" | stats %.2f median)
  last_n=$n
done

exec {SERVER[1]}>&-
wait "$server_pid" 2>/dev/null || true
echo "fake server (answers after 500 ms): $(cat "$server_log")"
ratio=$(awk -v a="$last_vey" -v b="$last_sdk" 'BEGIN { printf "%.2f", b / a }')
echo "ratio: the median wall times with plain Python host tools and of openai-agents, $runs runs each"
echo "scale: vey ${last_vey} s for ${last_n} turns | openai-agents ${last_sdk} s for ${last_n} turns | ratio ${ratio}"
