#!/usr/bin/env bash
# Streaming throughput: a local server streams 100,000 small chat-completion
# events; our OpenAI-compatible provider and the official `openai` npm SDK read
# the same stream in the same run, in two rounds of RUNS timed reads each
# (every reader process warms up with one untimed read first). vey is read
# twice: in process by the provider alone, and by a Python host through the
# library (benchmarks/providers-vey.py: one runtime, vey_stream_start and
# vey_stream_poll), the figure a user sees, which the summary compares. Each
# figure is the best run (events per second of wall time) with its CPU
# seconds.
#
#   scripts/bench providers [EVENTS] [RUNS]
set -euo pipefail
build=$1
events=${2:-100000}
runs=${3:-3}
cd "$(dirname "$0")/.."

cmake --build "$build" -j "$(nproc)" --target bench_providers vey_capi >&2
library="$PWD/$build/lib/ffi/vey_capi.so"
bench="$build/benchmarks/bench_providers"
if [ ! -d node_modules/openai ]; then
  echo "providers: the openai npm package is missing (npm ci)" >&2
  exit 1
fi

coproc SERVER { exec "$bench" serve "$events"; }
trap 'exec {SERVER[1]}>&-; wait "$SERVER_PID" 2>/dev/null || true' EXIT
read -r word port <&"${SERVER[0]}"
[ "$word" = PORT ] || { echo "providers: server did not start" >&2; exit 1; }

best() {  # best() NAME: reads "events N bytes B seconds S cpu C" lines, prints the fastest
  awk -v name="$1" -v want="$events" '
    $2 != want { print name ": wrong event count " $2 > "/dev/stderr"; bad = 1 }
    { rate = $2 / $6; if (rate > top) { top = rate; cpu = $8; secs = $6 } }
    END { if (bad) exit 1; printf "%.0f %.3f %.3f\n", top, cpu, secs }'
}

vey_runs=""
host_runs=""
sdk_runs=""
for _ in 1 2; do
  vey_runs+="$("$bench" read "$port" "$runs")"$'\n'
  host_runs+="$(python3 benchmarks/providers-vey.py "$library" "$port" "$runs")"$'\n'
  sdk_runs+="$(node benchmarks/providers_sdk.mjs "$port" "$runs")"$'\n'
done
read -r vey_rate vey_cpu vey_secs < <(printf '%s' "$vey_runs" | best vey)
read -r host_rate host_cpu host_secs < <(printf '%s' "$host_runs" | best vey-host)
read -r sdk_rate sdk_cpu sdk_secs < <(printf '%s' "$sdk_runs" | best openai-sdk)

echo "events per run: $events, timed runs: $((2 * runs)) each (best shown)"
echo "vey provider  ${vey_rate} events/s  wall ${vey_secs} s  cpu ${vey_cpu} s   (in process)"
echo "vey host      ${host_rate} events/s  wall ${host_secs} s  cpu ${host_cpu} s   (Python, vey_stream_poll)"
echo "openai-sdk    ${sdk_rate} events/s  wall ${sdk_secs} s  cpu ${sdk_cpu} s"
ratio=$(awk -v a="$host_rate" -v b="$sdk_rate" 'BEGIN { printf "%.2f", a / b }')
echo "providers: vey ${host_rate} events/s | openai-sdk ${sdk_rate} events/s | ratio ${ratio}"
