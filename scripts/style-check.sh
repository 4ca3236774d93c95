#!/usr/bin/env bash
# Checks the house style:
#   style-check.sh [BUILD_DIR …]        (default: build)
# - layout: every tracked C and C++ file is as clang-format (.clang-format)
#   would write it;
# - clang-tidy (.clang-tidy) finds nothing in the product code: the platform
#   layer, the programs, tools/, common/, bench/ and fuzz/, taken from the
#   compile_commands.json of the configured build trees given (a file in more
#   than one tree is checked in the first). The test tree is not checked yet:
#   its findings are not fixed, and it would double the time.
# The last line says what was found. Exits non-zero on any finding.
# STYLE_JOBS sets how many clang-tidy run at once (default: every core).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

dirs=("$@")
[ ${#dirs[@]} -gt 0 ] || dirs=(build)
jobs=${STYLE_JOBS:-$(nproc)}

tool() {
  local name
  for name in "$1" "$1-14"; do
    if command -v "$name" >/dev/null 2>&1; then
      echo "$name"
      return
    fi
  done
  echo "style: $1 is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
}
clang_format=$(tool clang-format)
clang_tidy=$(tool clang-tidy)

echo "== style: layout (clang-format)"
format_failed=0
if ! git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 -r "$clang_format" --dry-run --Werror; then
  format_failed=1
fi

echo "== style: clang-tidy (product code, $jobs jobs)"
product='^(platform|common|bench|fuzz|tools|buttonmonitor|KestrioLauncher|utilitylauncher|peerevents|scanreceiver)/'
scratch=$(mktemp -d "${TMPDIR:-/tmp}/brevock-style-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
: >"$scratch/seen"
units=0
for dir in "${dirs[@]}"; do
  if [ ! -f "$dir/compile_commands.json" ]; then
    echo "style: $dir has no compile_commands.json (configure it first); skipped"
    continue
  fi
  # The tree's translation units in the product folders, relative to the top,
  # less those an earlier tree had.
  python3 - "$top" "$dir/compile_commands.json" "$product" "$scratch/seen" >"$scratch/units" <<'EOF'
import json, os, re, sys
top, database, product, seen_file = sys.argv[1:]
seen = set(open(seen_file).read().split())
for entry in json.load(open(database)):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), top)
    if re.match(product, path) and path not in seen:
        seen.add(path)
        print(path)
open(seen_file, "w").write("\n".join(sorted(seen)) + "\n")
EOF
  count=$(wc -l <"$scratch/units")
  units=$((units + count))
  # The build passes g++'s -Wshadow=local, which clang does not know.
  xargs -r -P "$jobs" -I{} sh -c \
    '"$1" -p "$2" --quiet --extra-arg=-Wno-unknown-warning-option "$3" >"$4/$(echo "$3" | tr / _).log" 2>&1 || echo "$3" >>"$4/failed"' \
    _ "$clang_tidy" "$dir" {} "$scratch" <"$scratch/units"
done
findings=0
if [ -f "$scratch/failed" ]; then
  # clang-tidy reports a header's finding once per file that includes it.
  cat "$scratch"/*.log | grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error):' | sort -u >"$scratch/findings"
  findings=$(wc -l <"$scratch/findings")
  sort "$scratch/failed" | while read -r unit; do cat "$scratch/$(echo "$unit" | tr / _).log"; done
  [ "$findings" -gt 0 ] || findings="?"
fi

if [ "$format_failed" = 0 ] && [ "$findings" = 0 ]; then
  echo "style: layout and clang-tidy clean ($units translation units)"
  exit 0
fi
result=()
[ "$format_failed" = 0 ] || result+=("layout differs from clang-format")
[ "$findings" = 0 ] || result+=("clang-tidy found $findings in $(sort -u "$scratch/failed" | wc -l) translation units")
echo "style: $(IFS=';'; echo "${result[*]}" | sed 's/;/; /g')"
exit 1
