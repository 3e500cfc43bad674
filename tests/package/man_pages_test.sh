#!/usr/bin/env bash
# Each program's man page lists exactly the options of its --help, and renders without
# warnings (short lines that cannot be adjusted aside).
#   man_pages_test.sh PAGE PROGRAM
set -euo pipefail
page=$1
program=$2
. "$(dirname "$0")/package_lib.sh"

[ -x "$program" ] || fail "no program $program"
options() { grep -oE -- '--[a-z][a-z-]*' | sort -u; }
help_options=$("$program" --help | options)
# In roff the dashes are written \-.
page_options=$(sed 's/\\-/-/g; s/\\f[BIRP]//g' "$page" | options)
missing=$(comm -23 <(echo "$help_options") <(echo "$page_options"))
extra=$(comm -13 <(echo "$help_options") <(echo "$page_options"))
[ -z "$missing" ] || fail "$(basename "$page") lacks options of --help: $missing"
[ -z "$extra" ] || fail "$(basename "$page") names options --help does not know: $extra"
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -Wbreak -z "$page" 2>&1 || true)
  [ -z "$warnings" ] || fail "groff: $warnings"
fi
echo "$(basename "$page"): $(echo "$help_options" | wc -l) options, as --help"
