# shellcheck shell=bash
# Sourced by scripts/test.sh: the JACK dummy servers its tests run against.
#
# A client joining or leaving a server disturbs the others' timing, so each
# test that opens JACK clients gets a server to itself: several servers, under
# names of this run, handed to ctest as the "jack" resource, so that as many
# of those tests run side by side (see tests/tools/jack_server_choice.cpp).
# JACK keeps its clients' sockets in /dev/shm under their names alone, and two
# clients of one name on two servers would take each other's; so each server
# gets a /dev/shm of its own, /dev/shm/<name> mounted over it in a mount
# namespace, which its tests enter too. Where mount namespaces are out of
# reach, one server serves every such test in turn.

QM_JACK_SERVERS=()
QM_JACK_PIDS=()

# qm_in_jack_shm NAME COMMAND...: runs COMMAND in place of the calling
# process (so that its id is COMMAND's), in the /dev/shm of server NAME when
# it has one. Call it in a subshell.
qm_in_jack_shm() {
  local name="$1"
  shift
  if [ -d "/dev/shm/$name" ]; then
    # shellcheck disable=SC2016 # expanded by the inner shell
    exec unshare --mount --propagation private -- sh -c 'mount --bind "$1" /dev/shm && shift && exec "$@"' \
      sh "/dev/shm/$name" "$@"
  fi
  exec "$@"
}

# qm_start_jack_servers COUNT LOG_DIR SPEC_FILE: starts up to COUNT servers
# (one without mount namespaces), one after another, each waited for, and
# writes ctest's resource file naming those that run. Fails when none does.
qm_start_jack_servers() {
  local count="$1" logs="$2" spec="$3" dir pid name k up sep _
  local own_shm=0 realtime=(--no-realtime) orphan_guard=()
  command -v jackd >/dev/null 2>&1 || return 1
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
  if unshare --mount --propagation private -- true 2>/dev/null; then
    own_shm=1
  else
    count=1
  fi
  # The cases judge pitch and missed cycles on the server's clock, which a
  # loaded machine stalls unless the server and its clients run in real time;
  # where real-time scheduling is refused, they run without.
  chrt -f 10 true 2>/dev/null && realtime=(--realtime --realtime-priority 70)
  # A server goes with this shell even when it is killed outright.
  command -v setpriv >/dev/null 2>&1 && orphan_guard=(setpriv --pdeathsig TERM --)
  for k in $(seq 1 "$count"); do
    # ctest takes resource names of lower-case letters, digits and "_".
    name="qmtest$$_$k"
    QM_JACK_SERVERS+=("$name")
    if [ "$own_shm" -eq 1 ]; then mkdir -p "/dev/shm/$name"; fi
    (qm_in_jack_shm "$name" "${orphan_guard[@]}" jackd -n "$name" "${realtime[@]}" -d dummy -r 48000 -p 256) \
      >"$logs/jackd-$k.log" 2>&1 &
    QM_JACK_PIDS+=("$!")
    up=0
    # A server that runs but does not answer yet may be slow on a busy
    # machine; one that ended is given up at once.
    for _ in $(seq 1 300); do
      if (qm_in_jack_shm "$name" env JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER="$name" jack_lsp) >/dev/null 2>&1; then
        up=1
        break
      fi
      kill -0 "${QM_JACK_PIDS[-1]}" 2>/dev/null || break
      sleep 0.2
    done
    if [ "$up" -eq 0 ]; then
      # The tests need one server, not all: go on with those that run.
      echo "[test] JACK server $name did not start (see $logs/jackd-$k.log); $((k - 1)) run"
      kill -TERM "${QM_JACK_PIDS[-1]}" 2>/dev/null || true
      wait "${QM_JACK_PIDS[-1]}" 2>/dev/null || true
      unset 'QM_JACK_PIDS[-1]'
      break
    fi
  done
  [ "${#QM_JACK_PIDS[@]}" -gt 0 ] || return 1
  {
    printf '{"version": {"major": 1, "minor": 0}, "local": [{"jack": ['
    sep=""
    for name in "${QM_JACK_SERVERS[@]:0:${#QM_JACK_PIDS[@]}}"; do
      printf '%s{"id": "%s", "slots": 1}' "$sep" "$name"
      sep=", "
    done
    printf '], "mem": [{"id": "mem", "slots": %s}]}]}\n' "$(qm_test_mem_slots)"
  } >"$spec"
}

# qm_test_mem_slots: the memory the cases may hold at once, the "mem"
# resource of ctest's file, in slots of 512 MiB: a case takes one, a case
# that starts the backend three (the test program and a backend, both with
# the sanitizers). Run at twice the cores beside other work, without such a
# bound they take more memory than the machine has, and everything on it
# slows to a crawl. By default the memory available now; QM_TEST_MEM_SLOTS
# (a positive whole number) sets the count. Never fewer than one backend
# case needs.
qm_test_mem_slots() {
  local avail slots=0
  case "${QM_TEST_MEM_SLOTS:-}" in
    '' | *[!0-9]* | 0*)
      avail="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)"
      case "$avail" in '' | *[!0-9]*) avail=0 ;; esac
      slots=$((avail / (512 * 1024)))
      ;;
    *) slots="$QM_TEST_MEM_SLOTS" ;;
  esac
  [ "$slots" -ge 3 ] || slots=3
  printf '%s\n' "$slots"
}

# qm_stop_jack_servers: stops and reaps every server started, and removes
# what they and their killed clients left in /dev/shm.
qm_stop_jack_servers() {
  local pid name _
  for pid in "${QM_JACK_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  # Stopped, not killed: a killed server keeps its slot in JACK's registry.
  for pid in "${QM_JACK_PIDS[@]}"; do
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  QM_JACK_PIDS=()
  # Their own folders, or, without those, the sockets and semaphores named
  # after them.
  for name in "${QM_JACK_SERVERS[@]}"; do
    rm -rf "/dev/shm/$name" /dev/shm/jack_"$name"_* /dev/shm/jack_sem.*_"$name"_*
  done
  QM_JACK_SERVERS=()
}

# Run as a program rather than sourced: --help and --version only.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  jack_servers_usage() {
    cat <<'USAGE'
Usage: . scripts/jack-servers.sh   (sourced by scripts/test.sh)
       scripts/jack-servers.sh [--help | --version]

Starts and stops the JACK dummy servers the tests run against
(qm_start_jack_servers COUNT BUILD_DIR SPEC_FILE, qm_stop_jack_servers).

Environment:
  QM_TEST_MEM_SLOTS   the memory the cases may hold at once, in slots of
                      512 MiB: a case takes one, a case that starts the
                      backend three (default: the available memory; at
                      least 3)

QM_JACK_SERVERS and QM_JACK_PIDS are the lists of the servers it started,
set by it.
USAGE
  }
  . "$(dirname "${BASH_SOURCE[0]}")/script-info.sh"
  qm_sourced_only jack_servers_usage "$@"
fi
