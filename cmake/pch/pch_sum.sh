#!/usr/bin/env bash
# pch_sum.sh SOURCE_DIR BINARY_DIR LAUNCHER... COMPILER ARGS...: the compiler
# launcher of a target that compiles a precompiled header with Clang. Clang
# writes the full paths of the clone into the header, so the header of every
# clone differs and the compiler cache, which keys the units that use it on its
# bytes, would miss for all of them in a clone elsewhere. Beside the header,
# this writes <header>.sum, which the cache keys them on instead: a checksum
# of the command without the clone's paths and of every file the header read,
# named as it is below the clone, so it changes whenever the header could.
set -euo pipefail
src="$1" bin="$2"
shift 2
"$@"

out="" dep="" prev=""
for arg in "$@"; do
  case "$prev" in
    -o) out="$arg" ;;
    -MF) dep="$arg" ;;
  esac
  prev="$arg"
done
case "$out" in *.pch) ;; *) exit 0 ;; esac
if [ -z "$dep" ] || [ ! -f "$dep" ]; then
  # Without the list of what it read, nothing safe can stand for the header.
  rm -f "$out.sum"
  exit 0
fi

strip_clone() {
  local text="${1//"$bin"/<bin>}"
  printf '%s\n' "${text//"$src"/<src>}"
}

{
  for arg in "$@"; do strip_clone "$arg"; done
  # The depfile: "target: file file \" lines; every word after the first
  # colon is a file the compile read.
  sed -e 's/\\$//' -e '1s/^[^:]*://' "$dep" | tr ' ' '\n' | sed '/^$/d' | sort -u |
    while IFS= read -r file; do
      strip_clone "$file"
      sha256sum <"$file"
    done
} | sha256sum | cut -d' ' -f1 >"$out.sum.tmp"
mv -f "$out.sum.tmp" "$out.sum"
