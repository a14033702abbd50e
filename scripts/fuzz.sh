#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) in their own tree and runs
# them: scripts/fuzz.sh [target|all] [duration]. The duration is minutes, or
# seconds with an "s" (default 30). New corpus entries and crash files go to
# fuzz-out/<target>/ (ignored by git); the committed seeds stay as they are.
#   QM_FUZZ_JOBS      targets run at once (default: 1)
#   QM_FUZZ_SMOKE=1   throw the new corpus entries away (CI smoke runs)
#   QM_FUZZ_TIMEOUT   seconds one input may take (default 10; raise it only on
#                     a machine so loaded that whole processes stall)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QM_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
OUT="${QM_FUZZ_OUT:-$ROOT/fuzz-out}"
TARGET="${1:-all}"
DURATION="${2:-30}"
JOBS="${QM_FUZZ_JOBS:-1}"
case "$DURATION" in
  *s) SECONDS_EACH="${DURATION%s}" ;;
  *) SECONDS_EACH=$((DURATION * 60)) ;;
esac

if ! command -v clang++ >/dev/null 2>&1; then
  echo "[fuzz] clang++ not found; install clang and libclang-rt-14-dev" >&2
  exit 1
fi

if [ "$TARGET" = all ]; then
  TARGETS=()
  for src in "$ROOT"/tests/fuzz/*_fuzz.cpp; do
    TARGETS+=("$(basename "$src" .cpp)")
  done
else
  TARGETS=("${TARGET%_fuzz}_fuzz")
fi

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_FUZZ=ON -DQM_BUILD_TESTS=OFF >/dev/null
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
  local status=0
  # A reader over 10 s on one input or 2 GB of memory is a finding too.
  "$BUILD/tests/fuzz/$name" -max_total_time="$SECONDS_EACH" -timeout="${QM_FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 \
    -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="$dir/crashes/" \
    "$corpus" "${seeds[@]}" >"$dir/log.txt" 2>&1 || status=$?
  [ "${QM_FUZZ_SMOKE:-0}" = 1 ] && rm -rf "$corpus"
  local stats
  stats="$(grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)|^#[0-9]+.*DONE' "$dir/log.txt" | tr '\n' ' ')"
  if [ "$status" -ne 0 ]; then
    echo "[fuzz] $name FAILED (status $status); see $dir/log.txt and $dir/crashes/" >&2
    return 1
  fi
  echo "[fuzz] $name ok: $stats"
}
export -f run_one
export BUILD OUT ROOT SECONDS_EACH

printf '%s\n' "${TARGETS[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$@"' _ {}
