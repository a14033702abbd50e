# Sourced by scripts/format.sh and scripts/format-check.sh: which files the
# house style covers, which clang-format holds it, and which files it would
# change. Both scripts go through these functions, so they always see the
# same files.
#
# The style is what clang-format 14 makes of .clang-format; another major
# version lays some lines out differently, so only 14 is taken. Data that
# lives in a source file (reference vectors, tables laid out by hand) is
# fenced in that file with "// clang-format off" and "// clang-format on",
# so that an editor formatting on save leaves it alone too.

# qm_clang_format: prints the clang-format 14 to use ($QM_CLANG_FORMAT if
# set, else clang-format-14, else clang-format), or fails.
qm_clang_format() {
  local tool
  for tool in "${QM_CLANG_FORMAT:-}" clang-format-14 clang-format; do
    [ -n "$tool" ] || continue
    command -v "$tool" >/dev/null 2>&1 || continue
    case "$("$tool" --version 2>/dev/null)" in
      *"clang-format version 14."*)
        printf '%s\n' "$tool"
        return 0
        ;;
    esac
    [ -z "${QM_CLANG_FORMAT:-}" ] || break
  done
  return 1
}

# qm_format_files ROOT: the C++ sources of the checkout at ROOT (tracked, or
# new and not ignored by git), NUL-separated, relative to ROOT. A tracked file
# deleted in the working tree is left out.
qm_format_files() {
  local root="$1" f
  git -C "$root" ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.c' |
    sort -zu |
    while IFS= read -r -d '' f; do
      if [ -f "$root/$f" ]; then printf '%s\0' "$f"; fi
    done
}

# qm_format_unformatted TOOL STYLE_FILE JOBS: reads NUL-separated paths and
# prints, one a line, each that the style would change. A path clang-format
# fails on in another way (a crash) is printed as "!path".
qm_format_unformatted() {
  local tool="$1" style="$2" jobs="$3"
  xargs -0 -r -P "$jobs" -n 32 bash -c '
    tool="$1" style="$2"
    shift 2
    for f; do
      rc=0
      "$tool" --style="file:$style" --dry-run -Werror --ferror-limit=1 "$f" >/dev/null 2>&1 || rc=$?
      case "$rc" in
        0) ;;
        1) printf "%s\n" "$f" ;;
        *) printf "!%s\n" "$f" ;;
      esac
    done' qm-format "$tool" "$style" | LC_ALL=C sort
}

# qm_format_setup ROOT: sets QM_FORMAT_TOOL, QM_FORMAT_STYLE and
# QM_FORMAT_JOBS, or says what is missing and fails.
qm_format_setup() {
  local root="$1"
  QM_FORMAT_STYLE="$root/.clang-format"
  if ! QM_FORMAT_TOOL="$(qm_clang_format)"; then
    echo "[format] clang-format 14 not found: install the Debian package clang-format-14" \
      "(scripts/install-deps.sh does), or point QM_CLANG_FORMAT at one" >&2
    return 1
  fi
  if [ ! -f "$QM_FORMAT_STYLE" ] || ! "$QM_FORMAT_TOOL" --style="file:$QM_FORMAT_STYLE" --dump-config >/dev/null 2>&1; then
    echo "[format] $QM_FORMAT_STYLE is missing or not a style clang-format 14 reads" >&2
    return 1
  fi
  # clang-format is small: a few hundred MiB each is plenty.
  . "$root/scripts/build-jobs.sh"
  QM_FORMAT_JOBS="$(qm_build_jobs 256)"
}

# qm_format_missing FILE...: names each FILE that is not a file, and fails
# if there is one.
qm_format_missing() {
  local f missing=0
  for f in "$@"; do
    if [ ! -f "$f" ]; then
      echo "[format] no such file: $f" >&2
      missing=1
    fi
  done
  return "$missing"
}

# qm_format_targets ROOT [FILE...]: the FILEs given, or else the whole tree's
# sources (relative to ROOT, which is then the working folder), NUL-separated.
qm_format_targets() {
  local root="$1"
  shift
  if [ "$#" -eq 0 ]; then
    qm_format_files "$root"
  else
    printf '%s\0' "$@"
  fi
}

# Run as a program rather than sourced: --help and --version only.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  format_files_usage() {
    cat <<'USAGE'
Usage: . scripts/format-files.sh   (sourced by scripts/format.sh and
       scripts/format-check.sh)
       scripts/format-files.sh [--help | --version]

Which files the house style covers and which clang-format 14 holds it.

  QM_CLANG_FORMAT   the clang-format 14 program to use
                    (default: clang-format-14, else clang-format)
USAGE
  }
  . "$(dirname "${BASH_SOURCE[0]}")/script-info.sh"
  qm_sourced_only format_files_usage "$@"
fi
