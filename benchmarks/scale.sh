#!/usr/bin/env bash
# Many concurrent turns: N turns at once (one weather tool call each) against
# a local chat-completions fake that answers every request after 500 ms
# (benchmarks/agent-loop-server.cpp in its own process; its lateness, how far
# behind the due time it sent answers, is shown to check that it is not the
# bottleneck). vey: a Python host starts one runtime per turn, each on a new
# state database, then every turn with vey_stream_start, and polls the handles
# from a few threads (benchmarks/scale-vey.py), once with the tool as a Python
# host handler and once registered without one (the library answers it).
# Beside it the official `@openai/agents` SDK runs N `run` calls under
# Promise.all in one Node process with a JavaScript tool, its own form
# (benchmarks/scale-sdk.mjs). Shown per N: wall time until all N ended, CPU
# seconds of the client process, peak resident memory, peak threads, the
# start-up of the N runtimes and the threads per idle runtime. The summary
# compares the wall time with host tools at the largest N.
#
#   scripts/bench scale [N...]      (default: 100 1000 3000)
set -euo pipefail
build=$1
shift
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

field() {  # field NAME LINE
  awk -v name="$1" '{ for (i = 1; i < NF; i += 2) if ($i == name) print $(i + 1) }' <<<"$2"
}
show() {  # show LABEL LINE
  printf '%-22s %7s %9s %8s %10s %8s %9s %12s\n' "$1" "$(field wall "$2")" "$(field cpu "$2")" \
    "$(awk -v k="$(field maxrss "$2")" 'BEGIN { printf "%.0f", k / 1024 }')" "$(field threads "$2")" \
    "$(field start "$2")" "$(field start_cpu "$2")" "$(field idle_threads "$2")"
}

printf '%-22s %7s %9s %8s %10s %8s %9s %12s\n' "N, client" "wall s" "cpu s" "rss MiB" "threads" "start s" \
  "start cpu" "idle thr/rt"
for n in "${sizes[@]}"; do
  vey_host=$(python3 benchmarks/scale-vey.py "$library" "$port" "$n" host)
  vey_native=$(python3 benchmarks/scale-vey.py "$library" "$port" "$n" native)
  sdk=$(node benchmarks/scale-sdk.mjs "$port" "$n")
  show "$n vey host tool" "$vey_host"
  show "$n vey native tool" "$vey_native"
  show "$n openai-agents" "$sdk"
  last_vey=$(field wall "$vey_host")
  last_sdk=$(field wall "$sdk")
  last_n=$n
done

exec {SERVER[1]}>&-
wait "$server_pid" 2>/dev/null || true
echo "fake server (answers after 500 ms): $(cat "$server_log")"
ratio=$(awk -v a="$last_vey" -v b="$last_sdk" 'BEGIN { printf "%.2f", b / a }')
echo "scale: vey ${last_vey} s for ${last_n} turns | openai-agents ${last_sdk} s for ${last_n} turns | ratio ${ratio}"
