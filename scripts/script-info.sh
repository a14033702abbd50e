# shellcheck shell=bash
# Sourced by every script here: the answers to --help and --version, and the
# refusal of an argument a script does not know, none of which starts
# anything (no build, no server, no package manager).
#
#   qm_answer_info USAGE_FUNCTION [ARGUMENT...]
#
# With -h or --help anywhere among the arguments (up to a "--") it runs
# USAGE_FUNCTION (which prints the usage and the environment variables the
# script reads) and exits 0; else with --version there it prints the
# project's version and exits 0; otherwise it returns.
#
#   qm_unknown_argument USAGE_FUNCTION WORD
#
# Says that WORD is not an argument of the script, prints the usage on the
# standard error and exits 2.
#
#   qm_no_arguments USAGE_FUNCTION [ARGUMENT...]
#
# For a script that takes no arguments: the answers above, then the refusal
# of the first argument given.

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
  local usage="$1" arg version=0
  shift
  for arg in "$@"; do
    case "$arg" in
      --) break ;;
      -h | --help)
        "$usage"
        exit 0
        ;;
      --version) version=1 ;;
    esac
  done
  if [ "$version" = 1 ]; then
    printf 'quillmere %s\n' "$(qm_project_version)"
    exit 0
  fi
}

qm_unknown_argument() {
  printf '%s: unknown argument %q\n' "$(basename "$0")" "$2" >&2
  "$1" >&2
  exit 2
}

qm_no_arguments() {
  local usage="$1"
  shift
  qm_answer_info "$usage" "$@"
  if [ "$#" -gt 0 ]; then qm_unknown_argument "$usage" "$1"; fi
}

# qm_no_options USAGE_FUNCTION [ARGUMENT...]: for a script that takes only
# operands (file names). It answers --help and --version, and refuses any
# other argument that starts with "-" (status 2).
qm_no_options() {
  local usage="$1" arg
  shift
  qm_answer_info "$usage" "$@"
  for arg in "$@"; do
    case "$arg" in
      -*) qm_unknown_argument "$usage" "$arg" ;;
    esac
  done
}

# qm_sourced_only USAGE_FUNCTION [ARGUMENT...]: for a file that is sourced,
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
  qm_sourced_only script_info_usage "$@"
fi
