# shellcheck shell=bash
# Sourced by every script here: the answers to --help and --version, which
# start nothing (no build, no server, no package manager).
#
#   qm_answer_info USAGE_FUNCTION [FIRST_ARGUMENT]
#
# With -h or --help it runs USAGE_FUNCTION (which prints the usage and the
# environment variables the script reads) and exits 0; with --version it
# prints the project's version and exits 0; with anything else it returns.

# qm_project_version: the version in the project() line of CMakeLists.txt,
# the one the programs answer --version with.
qm_project_version() {
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  sed -n 's/^project(quillmere VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt"
}

# qm_header_usage FILE: the comment block at the top of FILE (after the "#!"
# line), without its comment marks, for a script whose header is its usage.
qm_header_usage() {
  sed -n '2,/^[^#]/p' "$1" | sed '/^[^#]/d; s/^# \{0,1\}//'
}

qm_answer_info() {
  case "${2:-}" in
    -h | --help)
      "$1"
      exit 0
      ;;
    --version)
      printf 'quillmere %s\n' "$(qm_project_version)"
      exit 0
      ;;
  esac
}

# qm_sourced_only USAGE_FUNCTION [FIRST_ARGUMENT]: for a file that is sourced,
# run as a program. It answers --help and --version, and otherwise says that
# it is meant to be sourced (status 2).
qm_sourced_only() {
  qm_answer_info "$@"
  "$1" >&2
  exit 2
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  script_info_usage() {
    cat <<'USAGE'
Usage: . scripts/script-info.sh   (sourced by the other scripts)
       scripts/script-info.sh [--help | --version]

Gives every script of scripts/ its answers to --help and --version. It reads
no environment variables.
USAGE
  }
  qm_sourced_only script_info_usage "${1:-}"
fi
