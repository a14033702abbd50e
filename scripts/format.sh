#!/usr/bin/env bash
# Reformats the C++ sources in place to the house style (.clang-format,
# clang-format 14): every source of the tree, the same files
# scripts/format-check.sh checks, or only the FILEs given. Names the files it
# changed; a file left alone is not rewritten.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
  cat <<'USAGE'
Usage: scripts/format.sh [FILE...]
       scripts/format.sh [--help | --version]

Reformats the tree's C++ sources (or only the FILEs given) in place to the
house style in .clang-format with clang-format 14, and names the files it
changed. scripts/format-check.sh checks the same files without changing them.

Exit status: 0 done; 1 clang-format does not settle on some file (named;
fence the lines with "// clang-format off" / "// clang-format on"); 2 it could
not run (no clang-format 14, an unreadable style, a missing FILE, clang-format
failing on a file).

  QM_CLANG_FORMAT   the clang-format 14 program to use
                    (default: clang-format-14, else clang-format)
USAGE
}

. "$ROOT/scripts/script-info.sh"
qm_no_options usage "$@"

. "$ROOT/scripts/format-files.sh"
qm_format_setup "$ROOT" || exit 2
if [ "$#" -eq 0 ]; then
  cd "$ROOT"
else
  qm_format_missing "$@" || exit 2
fi

total="$(qm_format_targets "$ROOT" "$@" | tr -cd '\0' | wc -c)"
todo="$(qm_format_targets "$ROOT" "$@" | qm_format_unformatted "$QM_FORMAT_TOOL" "$QM_FORMAT_STYLE" "$QM_FORMAT_JOBS")"
changed="$todo"

# clang-format can need a second pass to settle (an alignment that moves once
# the lines around it have moved), so go on until nothing changes, three
# passes at most.
for pass in 1 2 3; do
  failed="$(printf '%s\n' "$todo" | sed -n 's/^!//p')"
  if [ -n "$failed" ]; then
    echo "[format] $QM_FORMAT_TOOL failed on:" >&2
    printf '%s\n' "$failed" | sed 's/^/  /' >&2
    exit 2
  fi
  [ -n "$todo" ] || break
  printf '%s\n' "$todo" | tr '\n' '\0' |
    xargs -0 -r -P "$QM_FORMAT_JOBS" -n 32 "$QM_FORMAT_TOOL" --style="file:$QM_FORMAT_STYLE" -i
  todo="$(printf '%s\n' "$todo" | tr '\n' '\0' |
    qm_format_unformatted "$QM_FORMAT_TOOL" "$QM_FORMAT_STYLE" "$QM_FORMAT_JOBS")"
done

if [ -z "$changed" ]; then
  echo "[format] $total files already in the house style"
  exit 0
fi
count="$(printf '%s\n' "$changed" | wc -l)"
echo "[format] reformatted $count of $total files:"
printf '%s\n' "$changed" | sed 's/^/  /'
if [ -n "$todo" ]; then
  echo "[format] $QM_FORMAT_TOOL does not settle on these files; fence the lines it keeps moving with \"// clang-format off\" and \"// clang-format on\":" >&2
  printf '%s\n' "$todo" | sed 's/^/  /' >&2
  exit 1
fi
