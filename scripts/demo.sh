#!/usr/bin/env bash
# The main job from start to end over the real HTTP API: a plug-in sampled
# into an instrument, exported as a SoundFont 2 bank, read back and played.
#
# Usage: scripts/demo.sh [--quiet] [--build-dir DIR] [--out DIR] [--plugins-dir DIR]
#        scripts/demo.sh [--help | --version]
#
# Builds what it needs (unless --build-dir names a tree that has it), starts
# the backend through scripts/run.sh with a fresh token file in a temporary
# data folder, and a JACK dummy server when no JACK server runs. The results
# stay in --out (a new folder under /tmp unless named); the data folder with
# the token goes when the script ends, and so do the backend and any JACK
# server it started, on every exit path. The test synth is copied into
# --plugins-dir, which must lie outside the temporary folders: the backend
# loads no plug-in code there. By default it goes to quillmere/demo-plugins
# in the user's cache folder (~/.cache), wherever the checkout lies: the
# README's walkthrough looks for it there.
#
# Environment: QM_BACKEND_PORT (the backend's port, default a free one), QM_BUILD_JOBS
# (compilers run at once; default as many as the cores and memory allow), TMPDIR
# (where the temporary folders go), XDG_CACHE_HOME and HOME (the cache folder).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

. "$ROOT/scripts/script-info.sh"
usage() { qm_header_usage "${BASH_SOURCE[0]}"; }
qm_answer_info usage "$@"

QUIET=0
BUILD=""
OUT=""
PLUGINS=""
# The folder an option names: an option given last, with an empty value or
# with another option after it is refused with the usage, as an unknown
# argument is.
folder_of() {
  if [ "$#" -lt 2 ] || [ -z "$2" ] || [ "${2#--}" != "$2" ]; then
    printf '%s: %s needs a folder\n' "$(basename "$0")" "$1" >&2
    usage >&2
    exit 2
  fi
  printf '%s' "$2"
}
while [ $# -gt 0 ]; do
  case "$1" in
    --quiet) QUIET=1 ;;
    --build-dir) BUILD="$(folder_of "$@")"; shift ;;
    --out) OUT="$(folder_of "$@")"; shift ;;
    --plugins-dir) PLUGINS="$(folder_of "$@")"; shift ;;
    -h|--help) usage; exit 0 ;;
    *) qm_unknown_argument usage "$1" ;;
  esac
  shift
done

say() { [ "$QUIET" = 1 ] || printf '[demo] %s\n' "$*"; }
fail() { printf '\n[demo] FAILED: %s\n' "$*" >&2; exit 1; }

for tool in curl jq fluidsynth od; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

# The test synth is built with the test tree, so the demo has a tree of its
# own rather than the release tree of scripts/run.sh.
BUILD_GIVEN=1
[ -n "$BUILD" ] || { BUILD="$ROOT/build-demo"; BUILD_GIVEN=0; }

# --- where the test synth goes ---------------------------------------------------
# The backend refuses plug-ins inside its temporary folder (TMPDIR, and /tmp
# always) and its data folder, which this run makes inside TMPDIR. Decided
# before anything is built, so a folder that cannot work stops the run at once.
TEMP_ROOT="${TMPDIR:-/tmp}"
in_temp_folder() {
  local path root
  path="$(realpath -m -- "$1")"
  for root in "$TEMP_ROOT" /tmp; do
    root="$(realpath -m -- "$root")"
    case "$path/" in "$root"/*) return 0 ;; esac
  done
  return 1
}
if [ -n "$PLUGINS" ]; then
  in_temp_folder "$PLUGINS" &&
    fail "--plugins-dir $PLUGINS lies inside the temporary folder, where the backend loads no plug-ins; pass --plugins-dir with a folder outside $TEMP_ROOT"
else
  # One place whatever the checkout, the one README's walkthrough reads.
  CACHE_HOME="${XDG_CACHE_HOME:-}"
  [ "${CACHE_HOME#/}" != "$CACHE_HOME" ] || CACHE_HOME="${HOME:-}/.cache"
  PLUGINS="$CACHE_HOME/quillmere/demo-plugins"
  case "$PLUGINS" in /*) ;; *) fail "no home folder for the cache folder; pass --plugins-dir with a folder outside $TEMP_ROOT" ;; esac
  in_temp_folder "$PLUGINS" &&
    fail "the cache folder $CACHE_HOME lies inside the temporary folder, where the backend loads no plug-ins; pass --plugins-dir with a folder outside $TEMP_ROOT"
fi

# A port named for the backend is checked before the build, as run.sh checks
# it: one in use stops the run now, naming what holds it, not after a build
# with the reason in a log file.
. "$ROOT/scripts/backend-port.sh"
PORT=""
[ -z "${QM_BACKEND_PORT:-}" ] || PORT="$(qm_backend_port demo "$QM_BACKEND_PORT" scripts/demo.sh)"

# The build, with a line every 15 s saying how far it is, so a first build
# of minutes is not a silent terminal. It runs in a process group of its own
# (cmake, ninja and the compilers), which a signal to the run stops whole.
build_with_progress() {
  local jobs="$1" pid rc=0 waited=0 step
  setsid cmake --build "$BUILD" -j "$jobs" --target quillmere-backend quillmere-realtime-fx qm-test-synth \
    >>"$BUILD_LOG" 2>&1 &
  pid=$!
  trap 'kill -- -"$pid" 2>/dev/null; wait "$pid" 2>/dev/null; exit 130' INT
  trap 'kill -- -"$pid" 2>/dev/null; wait "$pid" 2>/dev/null; exit 143' TERM
  trap 'kill -- -"$pid" 2>/dev/null; wait "$pid" 2>/dev/null; exit 129' HUP
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    waited=$((waited + 1))
    if [ $((waited % 15)) = 0 ]; then
      step="$(grep -o '^\[[0-9]*/[0-9]*\]' "$BUILD_LOG" | tail -n 1 | tr -d '[]' || true)"
      say "    still building after ${waited} s${step:+, step $step}"
    fi
  done
  wait "$pid" || rc=$?
  trap - INT TERM HUP
  return "$rc"
}

if [ "$BUILD_GIVEN" = 0 ]; then
  say "building into $BUILD"
  # The build's log stays in its own tree, so two demos of two clones keep
  # theirs apart.
  mkdir -p "$BUILD"
  BUILD_LOG="$BUILD/demo-build.log"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=ON >"$BUILD_LOG" 2>&1 ||
    fail "cmake configure failed, see $BUILD_LOG"
  . "$ROOT/scripts/build-jobs.sh"
  say "    (the first build takes minutes; its log is $BUILD_LOG)"
  build_with_progress "$(qm_build_jobs 1024)" || fail "build failed, see $BUILD_LOG"
fi
SYNTH="$BUILD/tests/plugins/qm-test-synth.vst3"
[ -x "$BUILD/quillmere-backend" ] || fail "no quillmere-backend in $BUILD"
[ -d "$SYNTH" ] || SYNTH="$(find "$BUILD/tests/plugins" -maxdepth 3 -type d -name qm-test-synth.vst3 -print -quit 2>/dev/null || true)"
[ -n "$SYNTH" ] && [ -d "$SYNTH" ] || fail "no qm-test-synth.vst3 under $BUILD/tests/plugins"

if [ -z "$OUT" ]; then OUT="$(mktemp -d "${TMPDIR:-/tmp}/quillmere-demo.XXXXXX")"; fi
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
DATA="$(umask 077 && mktemp -d "${TMPDIR:-/tmp}/quillmere-demo-data.XXXXXX")"
BACKEND_PID=""
JACKD_PID=""
CHILD_PID=""
BASE=""

# Stops what this run started: the backend first (it is a JACK client), then
# JACK; each gets a few seconds before it is killed, and is always reaped.
stop_pid() {
  local pid="$1"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  stop_pid "$CHILD_PID"
  if [ -n "$BACKEND_PID" ] && kill -0 "$BACKEND_PID" 2>/dev/null; then
    [ -f "$DATA/auth-header" ] && curl -s -m 5 -o /dev/null -X POST -H "@$DATA/auth-header" "$BASE/api/shutdown" || true
    for _ in $(seq 1 100); do
      kill -0 "$BACKEND_PID" 2>/dev/null || break
      sleep 0.1
    done
  fi
  stop_pid "$BACKEND_PID"
  stop_pid "$JACKD_PID"
  rm -rf "$DATA"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
STARTED=$(date +%s.%N)

# --- JACK ------------------------------------------------------------------
if ! JACK_NO_START_SERVER=1 jack_lsp >/dev/null 2>&1; then
  command -v jackd >/dev/null 2>&1 || fail "no JACK server runs and jackd is missing"
  say "starting a JACK dummy server"
  # As in scripts/test.sh: no server runs, so the clients' metadata database
  # left in /dev/shm by killed clients is nobody's, and would stop new ones.
  rm -rf "/dev/shm/jack_db-$(id -u)"
  jackd --no-realtime -d dummy -r 48000 -p 256 >"$OUT/jackd.log" 2>&1 &
  JACKD_PID=$!
  for _ in $(seq 1 50); do
    JACK_NO_START_SERVER=1 jack_lsp >/dev/null 2>&1 && break
    sleep 0.2
  done
  JACK_NO_START_SERVER=1 jack_lsp >/dev/null 2>&1 || fail "the JACK dummy server did not start, see $OUT/jackd.log"
fi

# --- backend ---------------------------------------------------------------
[ -n "$PORT" ] || PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 8765)"
BASE="http://127.0.0.1:$PORT"
# Only the test synth, in a folder of its own (chosen above) so that the
# catalogue does not probe the other test bundles. A fresh copy is staged
# beside it and renamed into place, so a run killed while copying leaves only
# a stage folder, which the next run sweeps.
mkdir -p "$PLUGINS" || fail "cannot create the plug-in folder $PLUGINS; pass --plugins-dir with another folder"
find "$PLUGINS" -maxdepth 1 -name '.stage.*' -mmin +10 -exec rm -rf {} + 2>/dev/null || true
PLUGIN="$PLUGINS/qm-test-synth.vst3"
if ! diff -rq "$SYNTH" "$PLUGIN" >/dev/null 2>&1; then
  STAGE="$(mktemp -d "$PLUGINS/.stage.XXXXXX")"
  cp -RL "$SYNTH" "$STAGE/"
  rm -rf "$PLUGIN"
  mv "$STAGE/qm-test-synth.vst3" "$PLUGIN"
  rm -rf "$STAGE"
fi
jq -n --arg p "$PLUGINS" '[$p]' >"$DATA/plugin_search_paths.json"

say "starting the backend on $BASE (data folder $DATA)"
# An empty QM_LOG_FILE keeps the log on the backend's output, kept here.
env -u QM_INTERNAL_TOKEN -u QM_DEV_NO_AUTH QM_RUN_NO_SETUP=1 QM_RUN_BUILD_DIR="$BUILD" \
  QUILLMERE_USER_DATA="$DATA" QM_BACKEND_PORT="$PORT" QUILLMERE_SKIP_PREWARM=1 QM_RUNTIME_ID="demo$$" \
  QM_LOG_FILE= bash "$ROOT/scripts/run.sh" >"$OUT/backend.log" 2>&1 &
BACKEND_PID=$!

# The token never reaches a command line: curl reads the header from a
# private file.
for _ in $(seq 1 100); do
  [ -s "$DATA/run-token" ] && break
  kill -0 "$BACKEND_PID" 2>/dev/null || fail "the backend stopped at start, see $OUT/backend.log"
  sleep 0.1
done
[ -s "$DATA/run-token" ] || fail "no token file appeared in $DATA"
(umask 077 && printf 'Authorization: Bearer %s\n' "$(cat "$DATA/run-token")" >"$DATA/auth-header")

# Long steps run as a child the shell waits for: a signal then stops the
# script at once (the trap stops the child) instead of after the step.
in_child() {
  local rc=0
  "$@" &
  CHILD_PID=$!
  wait "$CHILD_PID" || rc=$?
  CHILD_PID=""
  return "$rc"
}

# api METHOD PATH [BODY] -> body on stdout; fails on any status but 200.
api() {
  local method="$1" path="$2" body="${3:-}" status
  local args=(-s -m "${API_TIMEOUT:-60}" -o "$DATA/answer" -w '%{http_code}' -X "$method" -H "@$DATA/auth-header")
  [ -z "$body" ] || args+=(-H 'Content-Type: application/json' --data-binary "$body")
  in_child curl "${args[@]}" "$BASE$path" >"$DATA/status" || true
  status="$(cat "$DATA/status" 2>/dev/null)"
  [ -n "$status" ] || status="000"
  if [ "$status" != 200 ]; then
    fail "$method $path answered $status: $(head -c 400 "$DATA/answer" 2>/dev/null)"
  fi
  cat "$DATA/answer"
}

ready=0
for _ in $(seq 1 150); do
  kill -0 "$BACKEND_PID" 2>/dev/null || fail "the backend stopped at start, see $OUT/backend.log"
  if [ "$(curl -s -m 2 -o /dev/null -w '%{http_code}' -H "@$DATA/auth-header" "$BASE/api/plugins/status" || true)" = 200 ]; then
    ready=1
    break
  fi
  sleep 0.2
done
[ "$ready" = 1 ] || fail "the backend did not answer within 30 s, see $OUT/backend.log"

# --- 1. the plug-in catalogue -------------------------------------------------
say "1/5 GET /api/plugins"
api GET /api/plugins >"$OUT/plugins.json"
jq -e --arg p "$PLUGIN" '[.. | objects | select(.path? == $p)] | length > 0' "$OUT/plugins.json" >/dev/null ||
  fail "the catalogue does not list $PLUGIN"
say "    $(jq -r --arg p "$PLUGIN" '[.. | objects | select(.path? == $p)][0] | "\(.name) (\(.type))"' "$OUT/plugins.json") found"

# --- 2. select it --------------------------------------------------------------
say "2/5 POST /api/plugins/select"
api POST /api/plugins/select "$(jq -cn --arg p "$PLUGIN" '{path: $p}')" >/dev/null
state=""
for _ in $(seq 1 150); do
  status_json="$(curl -s -m 2 -H "@$DATA/auth-header" "$BASE/api/plugins/status" || true)"
  state="$(jq -r --arg p "$PLUGIN" 'if .path == $p then .state else "" end' <<<"$status_json" 2>/dev/null || true)"
  [ "$state" = ready ] && break
  [ "$state" = error ] && fail "the plug-in did not load: $status_json"
  sleep 0.2
done
[ "$state" = ready ] || fail "the plug-in was not ready within 30 s"

# --- 3. sample it ----------------------------------------------------------------
# Two octaves from C3, a take every 6 semitones, two velocity layers.
PROJECT="Demo Synth"
PLAN="$(jq -cn --arg p "$PLUGIN" --arg o "$OUT/instrument" --arg n "$PROJECT" \
  '{path: $p, output_dir: $o, project_name: $n, start_note: 48, end_note: 72, step_size: 6,
    velocities: [64, 127], sustain_time: 0.5, release_time: 0.3, sample_rate: 48000,
    trim_silence: false, trim_threshold: -60.0}')"
say "3/5 POST /api/sample (48..72 every 6 semitones, velocities 64 and 127)"
# The stream is read through a pipe from curl running as a child, so that the
# script can stop it whenever it is stopped itself.
: >"$OUT/sample-events.jsonl"
mkfifo "$DATA/stream"
curl -s -N -m 300 -X POST -H "@$DATA/auth-header" -H 'Content-Type: application/json' --data-binary "$PLAN" \
  "$BASE/api/sample" >"$DATA/stream" &
CHILD_PID=$!
while IFS= read -r line || [ -n "$line" ]; do
  line="${line%$'\r'}"
  case "$line" in
    data:*) ;;
    *) [ -z "$line" ] || printf '%s\n' "$line" >>"$DATA/stream-other"; continue ;;
  esac
  event="${line#data: }"
  printf '%s\n' "$event" >>"$OUT/sample-events.jsonl"
  if [ "$QUIET" = 0 ] && [ "$(jq -r '.type' <<<"$event" 2>/dev/null)" = progress ]; then
    read -r current total note vel < <(jq -r '"\(.current) \(.total) \(.note_name) \(.velocity)"' <<<"$event")
    width=30
    filled=$(( total > 0 ? current * width / total : 0 ))
    bar="$(printf '%*s' "$filled" '' | tr ' ' '#')$(printf '%*s' $((width - filled)) '' | tr ' ' '.')"
    printf '\r[demo]     [%s] %s/%s %s v%s   ' "$bar" "$current" "$total" "$note" "$vel"
  fi
done <"$DATA/stream"
rc=0
wait "$CHILD_PID" || rc=$?
CHILD_PID=""
[ "$QUIET" = 1 ] || printf '\n'
[ "$rc" = 0 ] || fail "the sampling stream broke off (curl exit $rc)"
last="$(tail -n 1 "$OUT/sample-events.jsonl")"
[ "$(jq -r '.type' <<<"$last" 2>/dev/null)" = complete ] ||
  fail "sampling did not complete: ${last:-$(head -c 400 "$DATA/stream-other" 2>/dev/null || echo no events)}"
jq '.' <<<"$last" >"$OUT/sampled.json"
SFZ="$(jq -r '.sfz_path' "$OUT/sampled.json")"
REGIONS="$(jq '.regions | length' "$OUT/sampled.json")"
[ -f "$SFZ" ] || fail "the instrument names $SFZ, which does not exist"
# The release takes (played at note-off) stay in the SFZ; a SoundFont 2 bank
# has no release trigger, so the bank carries the other regions.
PLAYED="$(jq '[.regions[] | select(.trigger != "release")] | length' "$OUT/sampled.json")"
[ "$PLAYED" = 10 ] || fail "expected 10 note-on regions (5 notes x 2 velocities), got $PLAYED"

# --- 4. export it as a SoundFont 2 bank -------------------------------------------
BANK="$OUT/$PROJECT.sf2"
say "4/5 POST /api/project/export-sf2"
EXPORT_BODY="$(jq -c --arg n "$PROJECT" --arg o "$(dirname "$SFZ")" \
  '{project_name: $n, output_dir: $o, regions: .regions}' "$OUT/sampled.json")"
API_TIMEOUT=120 api POST /api/project/export-sf2 "$EXPORT_BODY" >"$BANK"
[ "$(head -c 4 "$BANK")" = RIFF ] && [ "$(dd if="$BANK" bs=1 skip=8 count=4 2>/dev/null)" = sfbk ] ||
  fail "the export answer is not a SoundFont 2 bank: $(head -c 200 "$BANK")"

# --- 5. import the bank back ------------------------------------------------------
say "5/5 POST /api/sf2/load"
api POST /api/sf2/load "$(jq -cn --arg p "$BANK" '{sf2_path: $p}')" >"$OUT/imported.json"
IMPORTED="$(jq '.regions | length' "$OUT/imported.json")"
[ "$IMPORTED" = "$PLAYED" ] || fail "the bank read back has $IMPORTED regions, the instrument $PLAYED"

api POST /api/shutdown >/dev/null || true
for _ in $(seq 1 100); do
  kill -0 "$BACKEND_PID" 2>/dev/null || break
  sleep 0.1
done
stop_pid "$BACKEND_PID"
BACKEND_PID=""

# --- a phrase from the bank ----------------------------------------------------------
# A rising arpeggio over the two octaves, half a second a note with a quarter
# second between, as a format-0 standard MIDI file at 120 bpm (480 ticks a beat).
# The exporter numbers the presets of a bank from program 0, where a player
# opens it: the phrase picks program 0 all the same.
PHRASE_NOTES=(48 52 55 60 64 67 72)
{
  track='\x00\xc0\x00'
  for n in "${PHRASE_NOTES[@]}"; do
    track+="$(printf '\\x81\\x70\\x90\\x%02x\\x64\\x83\\x60\\x80\\x%02x\\x00' "$n" "$n")"
  done
  track+='\x87\x40\xff\x2f\x00'
  body="$(printf %b "$track" | od -An -v -tx1 | tr -d ' \n')"
  len=$(( ${#body} / 2 ))
  printf 'MThd\x00\x00\x00\x06\x00\x00\x00\x01\x01\xe0MTrk'
  printf %b "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((len >> 24 & 255)) $((len >> 16 & 255)) $((len >> 8 & 255)) $((len & 255)))"
  printf %b "$track"
} >"$OUT/phrase.mid"
in_child timeout 60 fluidsynth -ni -g 1.0 -r 48000 -F "$OUT/phrase.wav" "$BANK" "$OUT/phrase.mid" >"$OUT/fluidsynth.log" 2>&1 ||
  fail "fluidsynth could not render the phrase, see $OUT/fluidsynth.log"
[ -s "$OUT/phrase.wav" ] || fail "fluidsynth wrote no phrase"
printf '%s\n' "${PHRASE_NOTES[@]}" >"$OUT/phrase-notes.txt"
ELAPSED="$(awk -v a="$STARTED" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')"

say ""
say "instrument (SFZ):  $SFZ"
say "samples (WAV):     $(dirname "$(jq -r '.regions[0].absolute_path' "$OUT/sampled.json")") ($REGIONS takes)"
say "SoundFont 2 bank:  $BANK ($IMPORTED regions read back)"
say "rendered phrase:   $OUT/phrase.wav"
say "done in ${ELAPSED} s; play it with: aplay '$OUT/phrase.wav'"
