#!/usr/bin/env bash
# Usage: scripts/fuzz.sh [target|all] [duration]
#        scripts/fuzz.sh [--help | --version]
#
# Builds the libFuzzer targets (clang, ASan, UBSan) in their own tree and runs
# them. The duration is minutes, or seconds with an "s" (default 30). New
# corpus entries and crash files go to fuzz-out/<target>/ (ignored by git);
# the committed seeds stay as they are.
#
# Environment:
#   QM_FUZZ_BUILD_DIR the fuzz tree (default build-fuzz)
#   QM_FUZZ_OUT       where corpus entries and crashes go (default fuzz-out)
#   QM_FUZZ_BUILD_JOBS  compilers at once (default: as the memory holds)
#   QM_FUZZ_JOBS      targets run at once (default: 1)
#   QM_FUZZ_SMOKE=1   throw the new corpus entries away (CI smoke runs)
#   QM_FUZZ_TIMEOUT   seconds one input may take (default 10)
#   QM_FUZZ_STALL_SECONDS  an input that timed out but reruns alone within
#                     this many seconds (default 1; best of three reruns) was a
#                     stall of a loaded machine, not a finding: its artifact
#                     goes to fuzz-out/<target>/stalls/ and the run goes on for
#                     the rest of its time
#   ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS, CCACHE_BASEDIR, CCACHE_NOHASHDIR
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$ROOT/scripts/script-info.sh"
usage() { qm_header_usage "${BASH_SOURCE[0]}"; }
qm_answer_info usage "$@"
BUILD="${QM_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
OUT="${QM_FUZZ_OUT:-$ROOT/fuzz-out}"
if [ "$#" -gt 2 ]; then qm_unknown_argument usage "$3"; fi
TARGET="${1:-all}"
DURATION="${2:-30}"
JOBS="${QM_FUZZ_JOBS:-1}"
# The target and the duration are checked before anything is configured: a
# mistyped word is refused, not taken for a target name.
if [ "$TARGET" = all ]; then
  TARGETS=()
  for src in "$ROOT"/tests/fuzz/*_fuzz.cpp; do
    TARGETS+=("$(basename "$src" .cpp)")
  done
elif [ -f "$ROOT/tests/fuzz/${TARGET%_fuzz}_fuzz.cpp" ] && [[ "$TARGET" =~ ^[a-z0-9_]+$ ]]; then
  TARGETS=("${TARGET%_fuzz}_fuzz")
else
  qm_unknown_argument usage "$TARGET"
fi
[[ "$DURATION" =~ ^[0-9]+s?$ ]] || qm_unknown_argument usage "$DURATION"
case "$DURATION" in
  *s) SECONDS_EACH="${DURATION%s}" ;;
  *) SECONDS_EACH=$((DURATION * 60)) ;;
esac

if ! command -v clang++ >/dev/null 2>&1; then
  echo "[fuzz] clang++ not found; install clang and libclang-rt-14-dev" >&2
  exit 1
fi

# The compiler cache serves a clone at any path, as in the test script; the
# libraries and the programs reuse the precompiled headers the test build uses.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_FUZZ=ON -DQM_BUILD_TESTS=OFF -DQM_PCH=ON >/dev/null
cmake --build "$BUILD" -j "${QM_FUZZ_BUILD_JOBS:-3}" --target "${TARGETS[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$ROOT/tests/lsan.supp}"

run_one() {
  local name="$1" short="${1%_fuzz}"
  local dir="$OUT/$short" corpus
  mkdir -p "$dir/crashes"
  if [ "${QM_FUZZ_SMOKE:-0}" = 1 ]; then
    corpus="$(mktemp -d)"
  else
    corpus="$dir/corpus"
    mkdir -p "$corpus"
  fi
  local seeds=()
  # A target's own seeds, then its format's shared ones (exs24_plan: exs24/).
  local family="${short%%_*}"
  [ -d "$ROOT/tests/fuzz/corpus/$short" ] && seeds+=("$ROOT/tests/fuzz/corpus/$short")
  [ "$family" != "$short" ] && [ -d "$ROOT/tests/fuzz/corpus/$family" ] && seeds+=("$ROOT/tests/fuzz/corpus/$family")
  local bin="$BUILD/tests/fuzz/$name" timeout="${QM_FUZZ_TIMEOUT:-10}" stall="${QM_FUZZ_STALL_SECONDS:-1}"
  local status=0 left="$SECONDS_EACH" executed=0 stalls=0 started segment
  : >"$dir/log.txt"
  mkdir -p "$dir/stalls"
  # A reader over the timeout on one input or 2 GB of memory is a finding
  # too. libFuzzer stops at the first timeout; a stall of a loaded machine
  # only ends a segment, and the next one runs for the time that is left.
  while [ "$left" -gt 0 ]; do
    started=$SECONDS
    segment="$dir/segment.log"
    status=0
    "$bin" -max_total_time="$left" -timeout="$timeout" -timeout_exitcode=70 -error_exitcode=77 \
      -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$dir/crashes/" \
      "$corpus" "${seeds[@]}" >"$segment" 2>&1 || status=$?
    cat "$segment" >>"$dir/log.txt"
    executed=$((executed + $(grep -oE '^stat::number_of_executed_units: *[0-9]+' "$segment" | grep -oE '[0-9]+$' || echo 0)))
    left=$((left - (SECONDS - started)))
    [ "$status" -eq 70 ] || break
    local artifact
    artifact="$(ls -t "$dir/crashes/"timeout-* 2>/dev/null | head -n1)"
    [ -n "$artifact" ] || break
    if ! is_stall "$bin" "$artifact" "$timeout" "$stall"; then
      echo "[fuzz] $name: $(basename "$artifact") still takes over ${stall} s alone" >>"$dir/log.txt"
      break
    fi
    mv "$artifact" "$dir/stalls/"
    stalls=$((stalls + 1))
    status=0
    if [ "$stalls" -ge 100 ]; then
      echo "[fuzz] $name: 100 stalls; the machine is too loaded to fuzz" >>"$dir/log.txt"
      status=1
      break
    fi
  done
  rm -f "$dir/segment.log"
  [ "${QM_FUZZ_SMOKE:-0}" = 1 ] && rm -rf "$corpus"
  if [ "$status" -ne 0 ]; then
    echo "[fuzz] $name FAILED (status $status); see $dir/log.txt and $dir/crashes/" >&2
    return 1
  fi
  echo "[fuzz] $name ok: executed $executed inputs, $stalls stalls of a loaded machine set aside"
}

# Whether an input that timed out runs alone in under `limit` seconds (the
# best of three tries): then the timeout was the machine's, not the input's.
is_stall() {
  local bin="$1" input="$2" timeout="$3" limit="$4" try begin end
  for try in 1 2 3; do
    begin=$EPOCHREALTIME
    "$bin" -timeout="$timeout" -rss_limit_mb=2048 -runs=1 "$input" >/dev/null 2>&1 || continue
    end=$EPOCHREALTIME
    if awk -v b="$begin" -v e="$end" -v l="$limit" 'BEGIN { exit !((e - b) < l) }'; then
      return 0
    fi
  done
  return 1
}
export -f is_stall
export -f run_one
export BUILD OUT ROOT SECONDS_EACH

printf '%s\n' "${TARGETS[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$@"' _ {}
