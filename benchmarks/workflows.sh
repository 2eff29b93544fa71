#!/usr/bin/env bash
# Large workflows through vey_submit_workflow: 2,000 Parallel branches calling
# a Python host tool at parallel_limit 4 (wall time and peak thread count,
# against the same handler called 2,000 times by 4 Python threads), 100,000
# cheap Parallel branches, a Map_reduce over 100,000 elements and 600
# Sequential steps of 100 KB outputs, driven by benchmarks/workflows-vey.py
# (which also runs the cases of any benchmarks/workflows_*.py). The summary
# compares the host-tool Parallel with its reference.
#
#   scripts/bench workflows [CASE[=N] ...]      (default: every case)
set -euo pipefail
build=$1
shift
cd "$(dirname "$0")/.."

cmake --build "$build" -j "$(nproc)" --target vey_capi >&2
exec python3 benchmarks/workflows-vey.py "$PWD/$build/lib/ffi/vey_capi.so" "$@"
