#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each, JOBS at a time, starting from the
# committed seeds (fuzz/corpus/<target>) and a working corpus in the build
# directory that keeps what earlier runs found. A crash, leak, timeout or
# out-of-memory leaves its input in <build>/fuzz-artifacts/<target>/ and fails
# the run. Prints executions per target.
#   fuzz/run.sh <build dir> <seconds> <jobs>
set -euo pipefail
build=$1 seconds=$2 jobs=$3
here=$(cd "$(dirname "$0")" && pwd)
targets=(tql wal_replay identity manifest segment snapshot embedder_manifest quant_load
         embed_artifact)
logs="$build/fuzz-logs"
mkdir -p "$logs"
run_one() {
  local t=$1 build=$2 seconds=$3 here=$4 logs=$5
  local work="$build/fuzz-corpus/$t" art="$build/fuzz-artifacts/$t/"
  mkdir -p "$work" "$art"
  # The path-taking readers get their input through a file: on a tmpfs that
  # costs microseconds instead of a disk write per input.
  local scratch
  scratch=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
  # -rss_limit_mb and -malloc_limit_mb: a reader that allocates by a damaged
  # length instead of by the bytes it has is a finding, not a slow run.
  if TMPDIR="$scratch" ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb=512 -max_len=65536 -print_final_stats=1 -artifact_prefix="$art" \
      "$work" "$here/corpus/$t" >"$logs/$t.log" 2>&1; then
    status=ok
  else
    status=FAILED
  fi
  rm -rf "$scratch"
  local execs
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$t.log" | grep -o '[0-9]*$' || true)
  printf 'fuzz %-18s %-6s executions %s\n' "$t" "$status" "${execs:-?}"
  if [ "$status" != ok ]; then tail -n 40 "$logs/$t.log"; return 1; fi
}
export -f run_one
printf '%s\n' "${targets[@]}" |
  xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$build" "$seconds" "$here" "$logs"
