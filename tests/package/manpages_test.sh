#!/usr/bin/env bash
# Every manual page source has been turned into a page by the build, and every
# page renders without a single warning, as man and groff see it:
#   manpages_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build_dir=$2
status=0
fail() { echo "FAILED: $*" >&2; status=1; }

pages=()
for source in "$source_dir"/packaging/man/*.scd; do
  page=$build_dir/man/$(basename "$source" .scd)
  if [ -f "$page" ]; then pages+=("$page"); else fail "$(basename "$source") was not built into $page"; fi
done
[ ${#pages[@]} -gt 0 ] || fail "no manual pages"

for page in "${pages[@]}"; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null; groff -ww -man -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
  # Each page says what the program does, its environment or files, and how it ends.
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
  for section in NAME DESCRIPTION "SEE ALSO"; do
    grep -q "^$section" <<<"$text" || fail "$(basename "$page") has no $section section"
  done
  case $(basename "$page") in
    *.1) grep -q '^EXIT STATUS' <<<"$text" || fail "$(basename "$page") has no EXIT STATUS section" ;;
  esac
  # Every program and tool answers --help and --version, and its page says
  # so; KestrioLauncher takes every argument for its mode, as its page says.
  case $(basename "$page") in
    KestrioLauncher.1) ;;
    *.1)
      options=$(sed -n '/^OPTIONS/,/^[A-Z]/p' <<<"$text")
      if ! grep -q -- '--help' <<<"$options" || ! grep -q -- '--version' <<<"$options"; then
        fail "$(basename "$page") has no OPTIONS section with --help and --version"
      fi ;;
  esac
  # A page that gives the runtime directory's default gives all of it: the
  # folder in the home is the default where XDG_RUNTIME_DIR is not set. (The
  # page's source is searched, without its zero-width escapes: the rendered
  # text may hyphenate the paths.)
  source_text=$(sed 's/\\&//g' "$page")
  if grep -q 'XDG_RUNTIME_DIR/platform' <<<"$source_text" && ! grep -q 'HOME/.cache/platform/HOST' <<<"$source_text"; then
    fail "$(basename "$page") gives the runtime directory's default without \$HOME/.cache/platform/HOST"
  fi
done
[ $status -eq 0 ] && echo "${#pages[@]} manual pages render without warnings"
exit $status
