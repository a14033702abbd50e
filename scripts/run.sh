#!/usr/bin/env bash
# Installs what is missing, builds in release and starts the backend on 127.0.0.1.
#
# With neither QM_INTERNAL_TOKEN nor QM_DEV_NO_AUTH set, a fresh random token
# is made for this run and kept in a file that only the user can read; the
# token itself is never printed, only the file's path and a curl line that
# reads it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
  cat <<'USAGE'
Usage: scripts/run.sh [BACKEND_ARGUMENT...]
       scripts/run.sh [--help | --version]

Installs what is missing, builds the release tree and starts quillmere-backend
on 127.0.0.1. Without QM_INTERNAL_TOKEN or QM_DEV_NO_AUTH a fresh token is
made for the run and kept in the file "run-token" of the application-data
folder, readable by you only; the script prints its path and a curl line.

Environment:
  QM_BACKEND_PORT      the port (default 8000)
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
qm_answer_info usage "${1:-}"
BUILD="${QM_RUN_BUILD_DIR:-$ROOT/build-release}"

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
# written to a private temporary file in the same folder and renamed over the
# token file, so the file is never readable by others, never half-written,
# and a link planted in its place is replaced rather than followed.
make_run_token() {
  local dir="$1" file="$2" tmp token
  (umask 077 && mkdir -p "$dir")
  tmp="$(umask 077 && mktemp "$dir/.run-token.XXXXXX")"
  trap 'rm -f "$tmp"' EXIT
  token="$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')"
  if [ "${#token}" -ne 64 ]; then
    echo "[run] could not read 32 random bytes from /dev/urandom" >&2
    exit 1
  fi
  chmod 600 "$tmp"
  printf '%s\n' "$token" >"$tmp"
  mv -f "$tmp" "$file"
  trap - EXIT
  QM_INTERNAL_TOKEN="$token"
  export QM_INTERNAL_TOKEN
}

PORT="${QM_BACKEND_PORT:-8000}"
echo "[run] starting quillmere-backend on 127.0.0.1:${PORT}"
# The backend's log goes to a file in the application-data folder, which it
# rotates at 10 MB keeping three older files (backend.log.1 to .3). Set
# QM_LOG_FILE to another file, or to nothing to keep the log on this
# terminal; QM_LOG_LEVEL=debug adds the lines written per region.
QM_LOG_FILE="${QM_LOG_FILE-$(app_data_root)/logs/backend.log}"
export QM_LOG_FILE
if [ -n "$QM_LOG_FILE" ]; then
  echo "[run] log: $QM_LOG_FILE"
fi
if [ -z "${QM_INTERNAL_TOKEN:-}" ] && [ -z "${QM_DEV_NO_AUTH:-}" ]; then
  DATA_DIR="$(app_data_root)"
  TOKEN_FILE="$DATA_DIR/run-token"
  make_run_token "$DATA_DIR" "$TOKEN_FILE"
  QUOTED_FILE="$(printf '%q' "$TOKEN_FILE")"
  echo "[run] bearer token for this run (readable by you only): $TOKEN_FILE"
  echo "[run] try it:"
  echo "curl -H \"Authorization: Bearer \$(cat $QUOTED_FILE)\" http://127.0.0.1:${PORT}/api/export/progress"
fi
exec "$BUILD/quillmere-backend" "$@"
