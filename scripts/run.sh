#!/usr/bin/env bash
# Installs what is missing, builds in release and starts the backend on 127.0.0.1.
#
# With neither QM_INTERNAL_TOKEN nor QM_DEV_NO_AUTH set, a fresh random token
# is made for this run and kept in a file that only the user can read; the
# token itself is never printed, only the file's path and a curl line that
# reads it. The file takes its name only once the backend holds its port, and
# never replaces the token of a backend that still runs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
  cat <<'USAGE'
Usage: scripts/run.sh
       scripts/run.sh [--help | --version]

Installs what is missing, builds the release tree and starts quillmere-backend
on 127.0.0.1. Without QM_INTERNAL_TOKEN or QM_DEV_NO_AUTH a fresh token is
made for the run and kept in the file "run-token" of the application-data
folder, readable by you only; the script prints its path and a curl line.
The file is written once the backend holds its port. While another backend
that this script started still runs (on another port), its "run-token" stays
its own and this run's token goes to "run-token-PORT" instead. Any other
argument is refused before anything is installed or built.

Environment:
  QM_BACKEND_PORT      the port (default 8000)
  QM_BUILD_JOBS        compilers run at once (default: as many as the
                       cores and the memory allow)
  QM_INTERNAL_TOKEN    a token of your own instead of a new one
  QM_DEV_NO_AUTH=1     serve without a token (development only)
  QM_LOG_FILE          the log file (default logs/backend.log in the
                       application-data folder; empty: this terminal)
  QM_LOG_LEVEL         "info" (default) or "debug"
  QM_RUN_BUILD_DIR     the build tree (default build-release)
  QM_RUN_NO_SETUP=1    start what QM_RUN_BUILD_DIR holds, build nothing
  QUILLMERE_USER_DATA, QM_USER_DATA, XDG_DATA_HOME, HOME
                       where the application-data folder is
  CCACHE_BASEDIR, CCACHE_NOHASHDIR   the compiler cache's settings
USAGE
}
. "$ROOT/scripts/script-info.sh"
qm_no_arguments usage "$@"
BUILD="${QM_RUN_BUILD_DIR:-$ROOT/build-release}"
# A port that is no port, or one in use, stops the run before anything is
# printed, installed, built or staged, as an unknown argument does: the
# backend would only end the start later, with the reason in the log file.
. "$ROOT/scripts/backend-port.sh"
PORT="$(qm_backend_port run "${QM_BACKEND_PORT:-8000}" scripts/run.sh)"
# The backend reads the same number (not "08000" or an empty value).
export QM_BACKEND_PORT="$PORT"

# QM_RUN_NO_SETUP=1 starts what QM_RUN_BUILD_DIR already holds (scripts/demo.sh).
if [ -z "${QM_RUN_NO_SETUP:-}" ]; then
  bash "$ROOT/scripts/install-deps.sh"
  # Cache hits for a clone at any path (see scripts/test.sh).
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF
  # A release compiler peaks near 0.8 GB: as many as the memory holds.
  . "$ROOT/scripts/build-jobs.sh"
  cmake --build "$BUILD" -j "$(qm_build_jobs 1024)"
fi

# The application-data folder, as the backend names it.
app_data_root() {
  local root="${QUILLMERE_USER_DATA:-}"
  [ -n "$root" ] || root="${QM_USER_DATA:-}"
  if [ -z "$root" ]; then
    if [ "$(uname -s)" = Darwin ]; then
      root="$HOME/Library/Application Support/Quillmere2"
    elif [ "${XDG_DATA_HOME:-}" != "" ] && [ "${XDG_DATA_HOME#/}" != "$XDG_DATA_HOME" ]; then
      root="$XDG_DATA_HOME/Quillmere2"
    else
      root="$HOME/.local/share/Quillmere2"
    fi
  fi
  printf '%s' "$root"
}

# A new token for this run: 32 bytes from the system's random source, in hex,
# written to a private file in the same folder, ".run-token.<pid>" (this
# script's process id, which the backend keeps: the script execs it). The
# backend renames it over the token file once its port is bound, so the file
# is never readable by others, never half-written, never replaced by a start
# that fails, and a link planted in its place is replaced rather than
# followed. Staged files of starts that were killed before they served are
# swept here.
make_run_token() {
  local dir="$1" file="$2" tmp token stale pid
  (umask 077 && mkdir -p "$dir")
  for stale in "$dir"/.run-token.*; do
    [ -e "$stale" ] || continue
    pid="${stale##*.}"
    case "$pid" in '' | *[!0-9]*) rm -f "$stale" ;; *) kill -0 "$pid" 2>/dev/null || rm -f "$stale" ;; esac
  done
  tmp="$dir/.run-token.$$"
  rm -f "$tmp"
  (umask 077 && set -C && : >"$tmp")
  trap 'rm -f "$tmp"' EXIT
  token="$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')"
  if [ "${#token}" -ne 64 ]; then
    echo "[run] could not read 32 random bytes from /dev/urandom" >&2
    exit 1
  fi
  chmod 600 "$tmp"
  printf '%s\n' "$token" >"$tmp"
  QM_INTERNAL_TOKEN="$token"
  QM_RUN_TOKEN_STAGED="$tmp"
  QM_RUN_TOKEN_FILE="$file"
  export QM_INTERNAL_TOKEN QM_RUN_TOKEN_STAGED QM_RUN_TOKEN_FILE
}

# The token file of this run: "run-token", unless a backend that still runs
# holds its lock (the backend takes it for its whole life); then the one of
# this port. The backend applies the same rule when it names the file.
token_file_for() {
  local dir="$1" port="$2"
  if command -v flock >/dev/null 2>&1 && [ -e "$dir/run-token.lock" ] &&
    ! flock -n "$dir/run-token.lock" true 2>/dev/null; then
    printf '%s' "$dir/run-token-$port"
  else
    printf '%s' "$dir/run-token"
  fi
}

if [ ! -x "$BUILD/quillmere-backend" ]; then
  echo "[run] $BUILD holds no quillmere-backend to start; run scripts/run.sh without QM_RUN_NO_SETUP to build it." >&2
  exit 1
fi
echo "[run] starting quillmere-backend on 127.0.0.1:${PORT}"
# The backend's log goes to a file in the application-data folder, which it
# rotates at 10 MB keeping three older files (backend.log.1 to .3). Set
# QM_LOG_FILE to another file, or to nothing to keep the log on this
# terminal; QM_LOG_LEVEL=debug adds the lines written per region. The
# backend says where it writes as it opens the file.
QM_LOG_FILE="${QM_LOG_FILE-$(app_data_root)/logs/backend.log}"
export QM_LOG_FILE
if [ -z "${QM_INTERNAL_TOKEN:-}" ] && [ -z "${QM_DEV_NO_AUTH:-}" ]; then
  DATA_DIR="$(app_data_root)"
  TOKEN_FILE="$(token_file_for "$DATA_DIR" "$PORT")"
  make_run_token "$DATA_DIR" "$TOKEN_FILE"
  QUOTED_FILE="$(printf '%q' "$TOKEN_FILE")"
  echo "[run] bearer token for this run (readable by you only): $TOKEN_FILE"
  echo "[run] try it:"
  echo "curl -H \"Authorization: Bearer \$(cat $QUOTED_FILE)\" http://127.0.0.1:${PORT}/api/export/progress"
fi
# The staged token goes with the backend, which names it or removes it.
trap - EXIT
exec "$BUILD/quillmere-backend"
