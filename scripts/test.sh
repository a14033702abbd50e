#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. A phase that fails after the
# build stops none after it; the run exits non-zero at the end, naming them.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
  cat <<'USAGE'
Usage: scripts/test.sh
       scripts/test.sh [--help | --version]

Installs what is missing, builds every target with AddressSanitizer and
UndefinedBehaviorSanitizer and warnings as errors, runs every test against JACK
dummy servers of its own, the fuzz targets' smoke runs (with clang), and
builds the release configuration with its tests and benchmarks, and the one
scripts/run.sh builds, warnings as errors. Each phase reports its wall and
CPU time. A phase that fails after the build (the tests, say) stops none of
the later ones; the run exits 1 at the end, naming the phases that failed.

Environment:
  QM_TEST_BUILD_DIR       the sanitizer tree (default build-test)
  QM_TEST_RELEASE_BUILD_DIR  the release tree (default build-ci-release)
  QM_TEST_RUN_BUILD_DIR   the tree scripts/run.sh builds, built to check it
                          (default build-ci-run)
  QM_TEST_JACK_SERVERS    JACK dummy servers to start (default 4)
  QM_TEST_JACK_PROBE_SECONDS   how often each server's watchdog asks it
                          whether it answers (default 5)
  QM_TEST_JACK_ANSWER_SECONDS  how long a server may take to answer; one that
                          did not, twice in a row, is started again (default 10)
  QM_TEST_MEM_SLOTS       the memory the cases may hold at once, in slots of
                          512 MiB: a case takes one, a case that starts the
                          backend three (default: the available memory)
  QM_BUILD_JOBS           compilers run at once (default: as many as the
                          cores and the memory allow)
  QM_TEST_USER            the unprivileged user of the mode tests, as root
                          (default quillmere-test)
  QM_FUZZ_JOBS            fuzz targets run at once (default 4)
  ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS  the sanitizers' settings
  CCACHE_BASEDIR, CCACHE_NOHASHDIR           the compiler cache's settings
USAGE
}
. "$ROOT/scripts/script-info.sh"
qm_no_arguments usage "$@"
BUILD="${QM_TEST_BUILD_DIR:-$ROOT/build-test}"
# Sanitizer compilers take about 0.6 GiB, the few units that compile Beast up
# to 1.2 GiB; keep the parallel compilers within the machine's memory. The
# tests keep the count they were tuned for.
. "$ROOT/scripts/build-jobs.sh"
JOBS="$(qm_build_jobs 1024)"
TEST_JOBS="$(qm_machine_jobs 1536)"

# Each phase reports its wall and CPU time, so a slower CI names its phase.
phase_time() {
  local name="$1"
  shift
  local TIMEFORMAT="[test] $name: wall %R s, CPU %U s user + %S s system"
  time "$@"
}
# A phase that fails after the build does not stop the run: the phases after
# it still run (a failing case says nothing about the release build or the
# fuzz targets), and the run exits non-zero at the end, naming them.
FAILED_PHASES=()
later_phase() {
  local name="$1"
  if ! phase_time "$@"; then
    echo "[test] $name failed; the later phases still run"
    FAILED_PHASES+=("$name")
    return 1
  fi
}

bash "$ROOT/scripts/install-deps.sh"

# The compiler cache serves a clone at any path: paths below the source tree
# are hashed relative to it, and the build folder is not part of the key.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=ON -DQM_BUILD_TESTS=ON -DQM_WERROR=ON
phase_time build cmake --build "$BUILD" -j "$JOBS"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Leaks inside third-party libraries that no test can avoid (see the file).
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$ROOT/tests/lsan.supp}"
export QUILLMERE_SKIP_PREWARM=1

# The tests that open JACK clients run against JACK dummy servers of this
# run, each started again when it stops answering, and stopped on every way
# out (see the sourced script).
. "$ROOT/scripts/jack-servers.sh"
trap qm_stop_jack_servers EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
CTEST_JACK=()
if qm_start_jack_servers "${QM_TEST_JACK_SERVERS:-4}" "$BUILD" "$BUILD/jack-servers.json"; then
  CTEST_JACK=(--resource-spec-file "$BUILD/jack-servers.json")
fi

cd "$BUILD"
# A case's time limit only catches a hang (qm_test gives every case the same):
# on a busy machine a long case takes several times its time alone.
later_phase tests ctest --output-on-failure -j "$TEST_JOBS" --timeout 1800 --output-junit "$BUILD/ctest-results.xml" \
  "${CTEST_JACK[@]}" || true

# Tests of what file modes refuse skip where the modes do not bind; as root,
# run them again as an unprivileged user (made here when absent).
if [ "$(id -u)" -eq 0 ]; then
  QM_TEST_USER="${QM_TEST_USER:-quillmere-test}"
  if ! id -u "$QM_TEST_USER" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$QM_TEST_USER" ||
      echo "[test] could not add the user $QM_TEST_USER; the mode tests run as root without mode overrides"
  fi
  later_phase unprivileged python3 "$ROOT/scripts/unprivileged_tests.py" "$BUILD" "$BUILD/ctest-results.xml" "$QM_TEST_USER" || true
fi

# The release configuration users build (-O3, with the tests and benchmarks),
# warnings as errors: the optimiser warns about what the sanitizer build at
# -O1 never sees. Built only, after the tests so that a warning never hides
# their results; the tests run in the sanitizer tree. The compiler cache
# keeps its objects apart from the sanitizer build's (other flags), so a run
# after an earlier one recompiles only what changed.
RELEASE_BUILD="${QM_TEST_RELEASE_BUILD_DIR:-$ROOT/build-ci-release}"
cmake -S "$ROOT" -B "$RELEASE_BUILD" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=ON -DQM_BUILD_BENCH=ON -DQM_WERROR=ON >/dev/null
# The release tree's unwind tables: its optimiser splits functions into
# cold parts, which the sanitizer tree at -O1 never does.
if later_phase release-build cmake --build "$RELEASE_BUILD" -j "$(qm_build_jobs 1024)"; then
  later_phase release-layout "$RELEASE_BUILD/tests/qm_layout_unwind_test" || true
fi

# The tree scripts/run.sh builds: release, no tests, so no shared
# precompiled headers; a file that leans on what those headers pulled in
# builds in every tree above and fails only here, on a user's first run.
RUN_BUILD="${QM_TEST_RUN_BUILD_DIR:-$ROOT/build-ci-run}"
cmake -S "$ROOT" -B "$RUN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_WERROR=ON >/dev/null
later_phase run-build cmake --build "$RUN_BUILD" -j "$(qm_build_jobs 1024)" || true

# Smoke runs of the fuzz targets: 20 s each, a few at a time, so that a
# reader that crashes on its own seeds or on the first mutations is caught.
if command -v clang++ >/dev/null 2>&1; then
  QM_FUZZ_SMOKE=1 QM_FUZZ_JOBS="${QM_FUZZ_JOBS:-4}" QM_FUZZ_BUILD_JOBS="$JOBS" QM_FUZZ_OUT="$BUILD/fuzz-smoke" \
    later_phase fuzz bash "$ROOT/scripts/fuzz.sh" all 20s || true
fi
if [ "${#FAILED_PHASES[@]}" -gt 0 ]; then
  echo "[test] failed: ${FAILED_PHASES[*]}"
  exit 1
fi
