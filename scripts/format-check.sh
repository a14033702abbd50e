#!/usr/bin/env bash
# Checks the C++ sources against the house style (.clang-format, clang-format
# 14) and changes nothing. Without arguments it checks every source of the
# tree, with FILEs only those. Exits 0 when all match, 1 when a file differs
# (naming the files and how to fix them), 2 when the check cannot run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
  cat <<'USAGE'
Usage: scripts/format-check.sh [FILE...]
       scripts/format-check.sh [--help | --version]

Checks the tree's C++ sources (or only the FILEs given) against the house
style in .clang-format with clang-format 14, and changes nothing.

Exit status: 0 every file matches; 1 some file differs (the files are named,
scripts/format.sh fixes them); 2 the check could not run (no clang-format 14,
an unreadable style, a missing FILE, clang-format failing on a file).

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
report="$(qm_format_targets "$ROOT" "$@" | qm_format_unformatted "$QM_FORMAT_TOOL" "$QM_FORMAT_STYLE" "$QM_FORMAT_JOBS")"

failed="$(printf '%s\n' "$report" | sed -n 's/^!//p')"
if [ -n "$failed" ]; then
  echo "[format] $QM_FORMAT_TOOL failed on:" >&2
  printf '%s\n' "$failed" | sed 's/^/  /' >&2
  exit 2
fi
if [ -n "$report" ]; then
  count="$(printf '%s\n' "$report" | wc -l)"
  echo "[format] $count of $total files differ from the house style (.clang-format):" >&2
  printf '%s\n' "$report" | sed 's/^/  /' >&2
  echo "[format] to fix them: scripts/format.sh (the whole tree) or scripts/format.sh FILE..., then look the change over and commit it" >&2
  echo "[format] to see one file's difference: $QM_FORMAT_TOOL --style=file:$QM_FORMAT_STYLE FILE | diff FILE -" >&2
  exit 1
fi
echo "[format] $total files match the house style"
