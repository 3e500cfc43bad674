#!/usr/bin/env bash
# Installs the build into a scratch prefix, checks the layout, and runs the installed
# programs from there: tarvo-sim serves, and tarvofx-server --demo (when this build has
# it) serves its pages from the installed data folder and a document.
#   install_prefix_test.sh BUILD_DIR SOURCE_DIR
# TARVO_PROGRAMS names the programs this build has (set by ctest).
set -euo pipefail
build=$1
source_dir=$2
. "$(dirname "$0")/package_lib.sh"

scratch=$(mktemp -d /tmp/tarvo-install-test-XXXXXX)
trap 'stop_started || true; rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" || fail "install: $(tail -5 "$scratch/install.log")"

data=$prefix/share/tarvofx
expect_file "$data/Web/index.html"
expect_file "$prefix/share/doc/tarvofx-server/examples/70-tarvofx-ftdi.rules"
for f in "$source_dir"/Languages/Language_*.xml; do
  [ -e "$f" ] && expect_file "$data/$(basename "$f")"
done
# The udev example: every rule line is KEY[{attr}]OP"value" items separated by ", ".
rule_item='[A-Z_]+(\{[^}]+\})?(==|!=|\+=|:=|=)"[^"]*"'
while IFS= read -r line; do
  [[ -z $line || $line == \#* ]] && continue
  [[ $line =~ ^$rule_item(,\ $rule_item)*$ ]] || fail "70-tarvofx-ftdi.rules: not a rule: $line"
done <"$prefix/share/doc/tarvofx-server/examples/70-tarvofx-ftdi.rules"

[ -e "$prefix/lib/libftd2xx.so" ] && fail "the test stand-in of the FTDI library was installed"
find "$prefix" -name 'libftd2xx*' | grep -q . && fail "the test stand-in of the FTDI library was installed"

# tarvo-sim, always built: its page, and the installed program serving.
expect_file "$prefix/bin/tarvo-sim"
expect_file "$prefix/share/man/man1/tarvo-sim.1.gz"
zgrep -q '^\.TH TARVO-SIM 1' "$prefix/share/man/man1/tarvo-sim.1.gz" || fail "tarvo-sim.1.gz is no man page"
mkdir -p "$scratch/sim"
start_until_ready '^tarvo-sim ready tcp=127\.0\.0\.1:([0-9]+)' "$scratch/sim" \
  "$prefix/bin/tarvo-sim" --tcp 127.0.0.1:0 --no-pty --no-setup-menu --no-stdin
stop_started || fail "tarvo-sim did not end on SIGTERM"

has_program() { [[ " ${TARVO_PROGRAMS:-} " == *" $1 "* ]]; }

if has_program tarvofx-server; then
  expect_file "$prefix/bin/tarvofx-server"
  expect_file "$prefix/share/man/man1/tarvofx-server.1.gz"
  zgrep -qF "$prefix/share/tarvofx/" "$prefix/share/man/man1/tarvofx-server.1.gz" ||
    fail "tarvofx-server.1 does not name the installed data folder"
  unit=$prefix/lib/systemd/system/tarvofx-server.service
  expect_file "$unit"
  grep -qx "ExecStart=$prefix/bin/tarvofx-server --config %S/tarvofx/config.xml" "$unit" ||
    fail "the unit does not start the installed program: $(grep ExecStart "$unit")"
  expect_file "$prefix/lib/sysusers.d/tarvofx.conf"
  if command -v systemd-analyze >/dev/null; then
    verdict=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$unit" 2>&1) || fail "unit: $verdict"
    [ -z "$verdict" ] || fail "unit: $verdict"
  fi
  run_installed_server "$prefix/bin" "$scratch" "$data"
  echo "installed tarvofx-server served the installed pages"
else
  echo "no tarvofx-server in this build: only tarvo-sim and the data were checked"
fi

if has_program tarvofx; then
  expect_file "$prefix/bin/tarvofx"
  expect_file "$prefix/share/applications/tarvofx.desktop"
  expect_file "$prefix/share/icons/hicolor/scalable/apps/tarvofx.svg"
  expect_file "$prefix/share/man/man1/tarvofx.1.gz"
  entry=$prefix/share/applications/tarvofx.desktop
  for line in '[Desktop Entry]' 'Type=Application' 'Exec=tarvofx' 'Icon=tarvofx' 'Name=Tarvo FX'; do
    grep -qxF "$line" "$entry" || fail "tarvofx.desktop lacks $line"
  done
fi
echo "install layout in $prefix: ok"
