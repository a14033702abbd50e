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
QM_JACK_WATCHDOGS=()
# How a server is started, kept for the watchdog that starts it again.
QM_JACK_REALTIME=(--no-realtime)
QM_JACK_ORPHAN_GUARD=()
QM_JACK_LAUNCHED=0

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

# qm_jack_seconds VALUE DEFAULT: VALUE when it is a positive whole number,
# else DEFAULT.
qm_jack_seconds() {
  case "$1" in
    '' | *[!0-9]* | 0*) printf '%s\n' "$2" ;;
    *) printf '%s\n' "$1" ;;
  esac
}

# qm_jack_probe NAME: whether server NAME answers a client, within the bound
# QM_TEST_JACK_ANSWER_SECONDS. Status 0 when it answered, 124 or 137 when it
# did not answer in time (it hangs), any other when it refused at once (it
# does not run, or not yet).
qm_jack_probe() {
  (qm_jack_probe_in_place "$1") >/dev/null 2>&1
}

# qm_jack_probe_in_place NAME: the probe, in place of the calling process
# (so that its id is that of `timeout`, which ends the client with it).
qm_jack_probe_in_place() {
  local limit
  limit="$(qm_jack_seconds "${QM_TEST_JACK_ANSWER_SECONDS:-}" 10)"
  qm_in_jack_shm "$1" timeout -k 2 "$limit" env JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER="$1" jack_lsp
}

# qm_jack_running PID: whether PID runs (a zombie no longer does).
qm_jack_running() {
  local stat
  kill -0 "$1" 2>/dev/null || return 1
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat="${stat##*) }"
  [ "${stat%% *}" != Z ]
}

# qm_jack_parent_of PID: the parent of PID, empty when it is gone.
qm_jack_parent_of() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
  stat="${stat##*) }"
  stat="${stat#* }"
  printf '%s\n' "${stat%% *}"
}

# qm_jack_looks_held PID: whether server PID may be held: stopped, or one of
# its threads waiting in a read of a client's socket (its request thread
# polls them all, then reads a whole request from the one that has bytes: a
# read it still waits in at a look may be a request left half-sent). Where
# the kernel does not say what a thread waits in, every look counts.
qm_jack_looks_held() {
  local task wchan stat told=0
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat="${stat##*) }"
  [ "${stat%% *}" != T ] || return 0
  for task in /proc/"$1"/task/*; do
    read -r wchan 2>/dev/null <"$task/wchan" || continue
    case "$wchan" in
      '' | 0) ;;
      unix_stream_read*) return 0 ;;
      *) told=1 ;;
    esac
  done
  [ "$told" -eq 0 ]
}

# qm_launch_jack_server NAME LOG: starts server NAME in the background, its
# output added to LOG; QM_JACK_LAUNCHED is its id (the subshell becomes it).
qm_launch_jack_server() {
  (qm_in_jack_shm "$1" "${QM_JACK_ORPHAN_GUARD[@]}" jackd -n "$1" "${QM_JACK_REALTIME[@]}" -d dummy -r 48000 -p 256) \
    >>"$2" 2>&1 &
  QM_JACK_LAUNCHED=$!
}

# qm_await_jack_server NAME PID: waits until server NAME (process PID)
# answers. A server that runs but does not answer yet may be slow on a busy
# machine; one that ended, or hung on two probes in a row, is given up.
qm_await_jack_server() {
  local name="$1" pid="$2" hung=0 status _
  for _ in $(seq 1 300); do
    status=0
    qm_jack_probe "$name" || status=$?
    case "$status" in
      0) return 0 ;;
      124 | 137) hung=$((hung + 1)) ;;
      *) hung=0 ;;
    esac
    [ "$hung" -lt 2 ] || return 1
    qm_jack_running "$pid" || return 1
    sleep 0.2
  done
  return 1
}

# qm_jack_await_end PID STEPS: waits while PID runs, STEPS fifths of a
# second at the most.
qm_jack_await_end() {
  local _
  for _ in $(seq 1 "$2"); do
    qm_jack_running "$1" || break
    sleep 0.2
  done
}

# qm_end_jack_server PID STEPS: asks PID to stop and, after STEPS fifths of a
# second, kills it; reaps it when it is a child of this shell. Stopped, not
# killed where it can be: a killed server keeps its slot in JACK's registry.
qm_end_jack_server() {
  local pid="$1" steps="$2"
  kill -TERM "$pid" 2>/dev/null || return 0
  # One stopped by a signal takes the request once it runs again.
  kill -CONT "$pid" 2>/dev/null || true
  qm_jack_await_end "$pid" "$steps"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# qm_clean_jack_files NAME: what server NAME and its clients left in /dev/shm.
# Its own folder is emptied, not removed: the cases that entered it keep
# seeing that folder, and find the next server there.
qm_clean_jack_files() {
  if [ -d "/dev/shm/$1" ]; then
    find "/dev/shm/$1" -mindepth 1 -delete 2>/dev/null || true
  else
    rm -rf /dev/shm/jack_"$1"_* /dev/shm/jack_sem.*_"$1"_*
  fi
}

# qm_watch_jack_server NAME LOG PID OWNER: the watchdog of server NAME
# (process PID, started by the shell OWNER), run in the background. JACK
# serves its clients' requests on one thread, and a client that left a
# request half-sent holds it forever: every client after it, the cases' own
# included, waits with no end. So the server is looked at now and then, and
# asked (a probe that joins and leaves at once) only when it looks held (see
# qm_jack_looks_held); one that did not answer two probes in a row is stopped
# and started again under its name, with its options, in the same folder;
# one that refuses at once is still starting, or gone, and is left alone. The watchdog stops the
# servers it started when it is asked to stop (TERM) or its owner is gone.
qm_watch_jack_server() {
  local name="$1" log="$2" owner="$4" self="$BASHPID" every status hung=0 line _
  # A step that fails must not end the watch unseen.
  set +e
  QM_JACK_WATCHED="$3"
  QM_JACK_WATCHED_OWN=0
  QM_JACK_WAITING=0
  every="$(qm_jack_seconds "${QM_TEST_JACK_PROBE_SECONDS:-}" 5)"
  # shellcheck disable=SC2317 # run by the trap
  qm_jack_watchdog_end() {
    if [ "$QM_JACK_WAITING" -ne 0 ]; then
      kill -TERM "$QM_JACK_WAITING" 2>/dev/null || true
      wait "$QM_JACK_WAITING" 2>/dev/null || true
    fi
    [ "$QM_JACK_WATCHED_OWN" -eq 0 ] || qm_end_jack_server "$QM_JACK_WATCHED" 100
    exit 0
  }
  trap qm_jack_watchdog_end TERM
  while :; do
    # Waited on in the background, so that a TERM is taken at once.
    if [ "$hung" -eq 0 ]; then
      for _ in $(seq 1 "$every"); do
        [ "$(qm_jack_parent_of "$self")" = "$owner" ] || qm_jack_watchdog_end
        sleep 1 &
        QM_JACK_WAITING=$!
        wait "$QM_JACK_WAITING" || true
        QM_JACK_WAITING=0
      done
    fi
    [ "$(qm_jack_parent_of "$self")" = "$owner" ] || qm_jack_watchdog_end
    # A probe joins the server as a client, which disturbs the timing of the
    # case on it: asked only when the server looks held.
    [ "$hung" -ne 0 ] || qm_jack_looks_held "$QM_JACK_WATCHED" || continue
    qm_jack_probe_in_place "$name" >/dev/null 2>&1 &
    QM_JACK_WAITING=$!
    status=0
    wait "$QM_JACK_WAITING" || status=$?
    QM_JACK_WAITING=0
    case "$status" in
      124 | 137) hung=$((hung + 1)) ;;
      *) hung=0 ;;
    esac
    [ "$hung" -ge 2 ] || continue
    hung=0
    if [ "$QM_JACK_WATCHED_OWN" -eq 1 ]; then
      qm_end_jack_server "$QM_JACK_WATCHED" 50
    elif [ "$(qm_jack_parent_of "$QM_JACK_WATCHED")" = "$owner" ]; then
      # The first server is the owner's child: ended here, reaped there (an
      # id the owner no longer has is another process's now).
      kill -TERM "$QM_JACK_WATCHED" 2>/dev/null || true
      kill -CONT "$QM_JACK_WATCHED" 2>/dev/null || true
      qm_jack_await_end "$QM_JACK_WATCHED" 50
      kill -KILL "$QM_JACK_WATCHED" 2>/dev/null || true
      qm_jack_await_end "$QM_JACK_WATCHED" 50
    fi
    qm_clean_jack_files "$name"
    qm_launch_jack_server "$name" "$log"
    QM_JACK_WATCHED="$QM_JACK_LAUNCHED"
    QM_JACK_WATCHED_OWN=1
    if qm_await_jack_server "$name" "$QM_JACK_WATCHED"; then
      line="[test] JACK server $name stopped answering; restarted"
      printf '%s\n' "$line" >>"$log"
      printf '%s\n' "$line" >&2
      continue
    fi
    line="[test] JACK server $name stopped answering and could not be restarted (see $log)"
    printf '%s\n' "$line" >>"$log"
    printf '%s\n' "$line" >&2
    qm_end_jack_server "$QM_JACK_WATCHED" 100
    QM_JACK_WATCHED_OWN=0
    return 0
  done
}

# qm_start_jack_servers COUNT LOG_DIR SPEC_FILE: starts up to COUNT servers
# (one without mount namespaces), one after another, each waited for and then
# watched (see qm_watch_jack_server), and writes ctest's resource file naming
# those that run. Fails when none does.
qm_start_jack_servers() {
  local count="$1" logs="$2" spec="$3" dir pid name k sep log
  local own_shm=0 owner="$BASHPID"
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
  QM_JACK_REALTIME=(--no-realtime)
  chrt -f 10 true 2>/dev/null && QM_JACK_REALTIME=(--realtime --realtime-priority 70)
  # A server goes with this shell even when it is killed outright.
  QM_JACK_ORPHAN_GUARD=()
  command -v setpriv >/dev/null 2>&1 && QM_JACK_ORPHAN_GUARD=(setpriv --pdeathsig TERM --)
  for k in $(seq 1 "$count"); do
    # ctest takes resource names of lower-case letters, digits and "_".
    name="qmtest$$_$k"
    log="$logs/jackd-$k.log"
    QM_JACK_SERVERS+=("$name")
    if [ "$own_shm" -eq 1 ]; then mkdir -p "/dev/shm/$name"; fi
    : >"$log"
    qm_launch_jack_server "$name" "$log"
    QM_JACK_PIDS+=("$QM_JACK_LAUNCHED")
    if ! qm_await_jack_server "$name" "$QM_JACK_LAUNCHED"; then
      # The tests need one server, not all: go on with those that run.
      echo "[test] JACK server $name did not start (see $log); $((k - 1)) run"
      qm_end_jack_server "$QM_JACK_LAUNCHED" 100
      unset 'QM_JACK_PIDS[-1]'
      break
    fi
    qm_watch_jack_server "$name" "$log" "$QM_JACK_LAUNCHED" "$owner" </dev/null >/dev/null &
    QM_JACK_WATCHDOGS+=("$!")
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

# qm_stop_jack_servers: stops and reaps every server started and their
# watchdogs, and removes what they and their killed clients left in /dev/shm.
qm_stop_jack_servers() {
  local pid name
  # The watchdogs first, so that none starts a server again; each stops the
  # servers it started.
  for pid in "${QM_JACK_WATCHDOGS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${QM_JACK_WATCHDOGS[@]}"; do
    qm_jack_await_end "$pid" 150
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  QM_JACK_WATCHDOGS=()
  # The first servers, those a watchdog did not end already: an id whose
  # parent is not this shell any more is another process's now.
  for pid in "${QM_JACK_PIDS[@]}"; do
    if [ "$(qm_jack_parent_of "$pid")" = "$BASHPID" ]; then
      kill -TERM "$pid" 2>/dev/null || true
      kill -CONT "$pid" 2>/dev/null || true
    fi
  done
  # Stopped, not killed: a killed server keeps its slot in JACK's registry.
  for pid in "${QM_JACK_PIDS[@]}"; do
    if [ "$(qm_jack_parent_of "$pid")" = "$BASHPID" ]; then
      qm_jack_await_end "$pid" 100
      kill -KILL "$pid" 2>/dev/null || true
    fi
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
  QM_TEST_JACK_PROBE_SECONDS   how often each server's watchdog asks it
                      whether it answers (default 5)
  QM_TEST_JACK_ANSWER_SECONDS  how long a server may take to answer; one that
                      did not, twice in a row, is started again (default 10)

QM_JACK_SERVERS and QM_JACK_PIDS are the lists of the servers it started,
QM_JACK_WATCHDOGS that of their watchdogs, set by it.
USAGE
  }
  . "$(dirname "${BASH_SOURCE[0]}")/script-info.sh"
  qm_sourced_only jack_servers_usage "$@"
fi
