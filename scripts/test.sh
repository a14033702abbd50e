#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Exits non-zero on any failure.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QM_TEST_BUILD_DIR:-$ROOT/build-test}"
# Sanitizer compilers take about 0.6 GiB, the few units that compile Beast up
# to 1.2 GiB; keep the parallel compilers within the machine's memory. The
# tests keep the count they were tuned for.
. "$ROOT/scripts/build-jobs.sh"
JOBS="$(qm_build_jobs 1024)"
TEST_JOBS="$(qm_build_jobs 1536)"

# Each phase reports its wall and CPU time, so a slower CI names its phase.
phase_time() {
  local name="$1"
  shift
  local TIMEFORMAT="[test] $name: wall %R s, CPU %U s user + %S s system"
  time "$@"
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

# The tests that open JACK clients run against real JACK servers with the
# dummy backend. A client joining or leaving a server disturbs the others'
# timing, so each such test gets a server to itself: several servers, under
# names of this run, handed to ctest as the "jack" resource, so that as many
# of those tests run side by side (see tests/tools/jack_server_choice.cpp).
# JACK keeps its clients' sockets in /dev/shm under their names alone, and two
# clients of one name on two servers would take each other's; so each server
# gets a /dev/shm of its own, /dev/shm/<name> mounted over it in a mount
# namespace, which its tests enter too. Where mount namespaces are out of
# reach, one server serves every such test in turn.
JACK_SERVERS=()
JACK_PIDS=()
CTEST_JACK=()
# in_jack_shm NAME COMMAND...: COMMAND, in the /dev/shm of server NAME when it
# has one; the same process, so that its id is COMMAND's.
in_jack_shm() {
  local name="$1"
  shift
  if [ -d "/dev/shm/$name" ]; then
    exec unshare --mount --propagation private -- sh -c 'mount --bind "$1" /dev/shm && shift && exec "$@"' \
      sh "/dev/shm/$name" "$@"
  fi
  exec "$@"
}
stop_jack_servers() {
  local pid name _
  for pid in "${JACK_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  # Stopped, not killed: a killed server keeps its slot in JACK's registry.
  for pid in "${JACK_PIDS[@]}"; do
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  JACK_PIDS=()
  # Whatever the servers and their killed clients left: their own folders,
  # or, without those, the sockets and semaphores named after them.
  for name in "${JACK_SERVERS[@]}"; do
    rm -rf "/dev/shm/$name" /dev/shm/jack_"$name"_* /dev/shm/jack_sem.*_"$name"_*
  done
}
trap stop_jack_servers EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if command -v jackd >/dev/null 2>&1; then
  # JACK clients share a metadata database in /dev/shm that outlives the
  # servers; clients killed by earlier runs leave its lock region full, and the
  # next clients then fail to open. No server runs, so nobody uses it now.
  pgrep -x -u "$(id -u)" jackd >/dev/null 2>&1 || rm -rf "/dev/shm/jack_db-$(id -u)"
  # The folders of servers whose run was killed outright.
  for dir in /dev/shm/qmtest*_*; do
    [ -d "$dir" ] || continue
    pid="${dir#/dev/shm/qmtest}"
    [ -e "/proc/${pid%%_*}" ] || rm -rf "$dir" 2>/dev/null || true
  done
  servers="${QM_TEST_JACK_SERVERS:-4}"
  own_shm=0
  if unshare --mount --propagation private -- true 2>/dev/null; then
    own_shm=1
  else
    servers=1
  fi
  # The cases judge pitch and missed cycles on the server's clock, which a
  # loaded machine stalls unless the server and its clients run in real time;
  # where real-time scheduling is refused, they run without.
  JACK_RT=(--no-realtime)
  chrt -f 10 true 2>/dev/null && JACK_RT=(--realtime --realtime-priority 70)
  # A server goes with this script even when it is killed outright.
  ORPHAN_GUARD=()
  command -v setpriv >/dev/null 2>&1 && ORPHAN_GUARD=(setpriv --pdeathsig TERM --)
  for k in $(seq 1 "$servers"); do
    # ctest takes resource names of lower-case letters, digits and "_".
    name="qmtest$$_$k"
    JACK_SERVERS+=("$name")
    [ "$own_shm" -eq 1 ] && mkdir -p "/dev/shm/$name"
    (in_jack_shm "$name" "${ORPHAN_GUARD[@]}" jackd -n "$name" "${JACK_RT[@]}" -d dummy -r 48000 -p 256) \
      >"$BUILD/jackd-$k.log" 2>&1 &
    JACK_PIDS+=("$!")
    up=0
    for _ in $(seq 1 50); do
      (in_jack_shm "$name" env JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER="$name" jack_lsp) >/dev/null 2>&1 &&
        up=1 && break
      kill -0 "${JACK_PIDS[-1]}" 2>/dev/null || break
      sleep 0.2
    done
    if [ "$up" -eq 0 ]; then
      # The tests need one server, not all: go on with those that run.
      echo "[test] JACK server $name did not start (see $BUILD/jackd-$k.log); $((k - 1)) run"
      kill -TERM "${JACK_PIDS[-1]}" 2>/dev/null || true
      wait "${JACK_PIDS[-1]}" 2>/dev/null || true
      unset 'JACK_PIDS[-1]'
      break
    fi
  done
  if [ "${#JACK_PIDS[@]}" -gt 0 ]; then
    {
      printf '{"version": {"major": 1, "minor": 0}, "local": [{"jack": ['
      sep=""
      for name in "${JACK_SERVERS[@]:0:${#JACK_PIDS[@]}}"; do
        printf '%s{"id": "%s", "slots": 1}' "$sep" "$name"
        sep=", "
      done
      printf ']}]}\n'
    } >"$BUILD/jack-servers.json"
    CTEST_JACK=(--resource-spec-file "$BUILD/jack-servers.json")
  fi
fi

cd "$BUILD"
phase_time tests ctest --output-on-failure -j "$TEST_JOBS" --timeout 900 --output-junit "$BUILD/ctest-results.xml" \
  "${CTEST_JACK[@]}"

# Tests of what file modes refuse skip where the modes do not bind; as root,
# run them again as an unprivileged user (made here when absent).
if [ "$(id -u)" -eq 0 ]; then
  QM_TEST_USER="${QM_TEST_USER:-quillmere-test}"
  if ! id -u "$QM_TEST_USER" >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$QM_TEST_USER" ||
      echo "[test] could not add the user $QM_TEST_USER; the mode tests run as root without mode overrides"
  fi
  phase_time unprivileged python3 "$ROOT/scripts/unprivileged_tests.py" "$BUILD" "$BUILD/ctest-results.xml" "$QM_TEST_USER"
fi

# Smoke runs of the fuzz targets: 20 s each, a few at a time, so that a
# reader that crashes on its own seeds or on the first mutations is caught.
if command -v clang++ >/dev/null 2>&1; then
  QM_FUZZ_SMOKE=1 QM_FUZZ_JOBS="${QM_FUZZ_JOBS:-4}" QM_FUZZ_BUILD_JOBS="$JOBS" QM_FUZZ_OUT="$BUILD/fuzz-smoke" \
    phase_time fuzz bash "$ROOT/scripts/fuzz.sh" all 20s
fi
