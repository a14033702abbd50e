#!/usr/bin/env bash
# Prints the source tree as folders ("rooms"): each folder's C++ files and
# lines, and with --arrows the include arrows between folders, so a layout
# change can be shown before and after with the same command.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: scripts/layout.sh [--arrows] [ROOT]

Lists each folder of backend/, platform/, engine/ and auhost/ that holds C++
sources, with its file and line counts, largest first, and the average lines
a file. With --arrows it also lists every include arrow from one folder to
another with the number of includes behind it (an include is resolved as the
build resolves it: beside the file, then from backend/, then from the root).
ROOT is a checkout (default: the one this script lies in). It reads no
environment variables and changes nothing.
USAGE
}

. "$(dirname "${BASH_SOURCE[0]}")/script-info.sh"
qm_answer_info usage "$@"

arrows=0
while [ "$#" -gt 0 ]; do
  case "$1" in
    --arrows) arrows=1; shift ;;
    -*) qm_unknown_argument usage "$1" ;;
    *) break ;;
  esac
done
if [ "$#" -gt 1 ]; then qm_unknown_argument usage "$2"; fi
ROOT="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
[ -d "$ROOT/backend" ] || { echo "layout.sh: no backend/ in $ROOT" >&2; exit 66; }

python3 - "$ROOT" "$arrows" <<'PY'
import collections, os, re, sys
root, arrows = sys.argv[1], sys.argv[2] == "1"
tops = ["backend", "platform", "engine", "auhost"]
files = []
for top in tops:
    for d, _, names in os.walk(os.path.join(root, top)):
        files += [os.path.join(d, n) for n in names if n.endswith((".cpp", ".hpp", ".h"))]
count, lines = collections.Counter(), collections.Counter()
texts = {}
for f in files:
    with open(f, errors="replace") as fh:
        texts[f] = fh.read().splitlines()
    d = os.path.relpath(os.path.dirname(f), root)
    count[d] += 1
    lines[d] += len(texts[f])
print("files  lines  folder")
for d in sorted(count, key=lambda d: (-count[d], d)):
    print(f"{count[d]:5d} {lines[d]:6d}  {d}")
total = sum(lines.values())
print(f"{len(files)} files in {len(count)} folders, {total} lines, {total // max(len(files), 1)} lines a file on average")
if not arrows:
    sys.exit(0)
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
arrow = collections.Counter()
for f, text in texts.items():
    here = os.path.dirname(f)
    for line in text:
        m = include.match(line)
        if not m:
            continue
        for base in (here, os.path.join(root, "backend"), root):
            target = os.path.normpath(os.path.join(base, m.group(1)))
            if os.path.isfile(target):
                a, b = os.path.relpath(here, root), os.path.relpath(os.path.dirname(target), root)
                if a != b:
                    arrow[(a, b)] += 1
                break
print()
print(f"{len(arrow)} arrows between folders (includes, from -> to)")
for (a, b), n in sorted(arrow.items()):
    print(f"{n:5d}  {a} -> {b}")
PY
