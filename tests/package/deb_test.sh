#!/usr/bin/env bash
# Builds the Debian packages with cpack and checks them with dpkg-deb: the files of
# each package, that the headless package needs no Qt, that the library dependencies
# were computed, the maintainer scripts, and the paths inside the unit.
#   deb_test.sh BUILD_DIR OUT_DIR        (OUT_DIR keeps the packages for the apt test)
# TARVO_PROGRAMS names the programs this build has (set by ctest).
set -euo pipefail
build=$1
out=$2
. "$(dirname "$0")/package_lib.sh"
has_program() { [[ " ${TARVO_PROGRAMS:-} " == *" $1 "* ]]; }

rm -rf "$out"
mkdir -p "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
  fail "cpack: $(tail -20 "$out/cpack.log")"

server_deb=$(compgen -G "$out/tarvofx-server_*.deb" | head -1 || true)
[ -n "$server_deb" ] || fail "no tarvofx-server package: $(ls "$out")"
contents=$(dpkg-deb -c "$server_deb")
has() { grep -qE " \./$1\$" <<<"$contents" || fail "$(basename "$server_deb") lacks /$1"; }
has usr/bin/tarvo-sim
has usr/share/man/man1/tarvo-sim.1.gz
has usr/share/tarvofx/Web/index.html
has usr/share/doc/tarvofx-server/examples/70-tarvofx-ftdi.rules
grep -q 'libftd2xx' <<<"$contents" && fail "the test stand-in of the FTDI library is in the package"
grep -qE '\./usr/share/applications/|\./usr/bin/tarvofx$' <<<"$contents" && fail "desktop files in the server package"

depends=$(dpkg-deb -f "$server_deb" Depends)
echo "tarvofx-server Depends: $depends"
for lib in libc6 libstdc\\+\\+6; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib (not computed?): $depends"
done
grep -qi 'qt' <<<"$depends" && fail "the headless package depends on Qt: $depends"
# The History tab draws with Debian's dygraphs, served from its package folder.
grep -qE "(^|, )libjs-dygraphs( |,|$)" <<<"$depends" || fail "Depends lacks libjs-dygraphs: $depends"
[ "$(dpkg-deb -f "$server_deb" Package)" = tarvofx-server ] || fail "package name"
[ -n "$(dpkg-deb -f "$server_deb" Version)" ] || fail "no version"

control=$(dpkg-deb -I "$server_deb")
dpkg-deb -e "$server_deb" "$out/control"
for script in postinst prerm postrm; do
  grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$control" || fail "no executable $script: $control"
  sh -n "$out/control/$script" || fail "$script is no valid shell script"
done

if has_program tarvofx-server; then
  has usr/bin/tarvofx-server
  has usr/share/man/man1/tarvofx-server.1.gz
  has usr/lib/systemd/system/tarvofx-server.service
  has usr/lib/sysusers.d/tarvofx.conf
  # The server links pugixml and OpenSSL: computed, not typed.
  grep -q 'libpugixml' <<<"$depends" || fail "Depends lacks libpugixml: $depends"
  grep -q 'libsqlite3' <<<"$depends" || fail "Depends lacks libsqlite3 (the history): $depends"
  grep -q 'libssl' <<<"$depends" || fail "Depends lacks libssl (HTTPS): $depends"
  unit=$(dpkg-deb --fsys-tarfile "$server_deb" | tar -xO ./usr/lib/systemd/system/tarvofx-server.service)
  grep -qx 'ExecStart=/usr/bin/tarvofx-server --config %S/tarvofx/config.xml' <<<"$unit" ||
    fail "unit: $(grep ExecStart <<<"$unit")"
  for line in 'User=tarvofx' 'SupplementaryGroups=dialout' 'Restart=on-failure' 'StateDirectory=tarvofx' \
              'Environment=XDG_STATE_HOME=%S'; do
    grep -qx "$line" <<<"$unit" || fail "unit lacks $line"
  done
  grep -qE -- '--(listen|web-port|connect)|PASSWORD' <<<"$unit" && fail "the unit sets what belongs to config.xml"
  sysusers=$(dpkg-deb --fsys-tarfile "$server_deb" | tar -xO ./usr/lib/sysusers.d/tarvofx.conf)
  grep -qx 'm tarvofx dialout' <<<"$sysusers" || fail "the service user is not in dialout"
fi

desktop_deb=$(compgen -G "$out/tarvofx_*.deb" | head -1 || true)
if has_program tarvofx; then
  [ -n "$desktop_deb" ] || fail "no tarvofx package: $(ls "$out")"
  dcontents=$(dpkg-deb -c "$desktop_deb")
  for f in usr/bin/tarvofx usr/share/applications/tarvofx.desktop \
           usr/share/icons/hicolor/scalable/apps/tarvofx.svg usr/share/man/man1/tarvofx.1.gz; do
    grep -qE " \./$f\$" <<<"$dcontents" || fail "$(basename "$desktop_deb") lacks /$f"
  done
  ddepends=$(dpkg-deb -f "$desktop_deb" Depends)
  echo "tarvofx Depends: $ddepends"
  grep -q 'libqt6' <<<"$ddepends" || fail "the desktop package's Qt dependencies were not computed: $ddepends"
  grep -q 'tarvofx-server' <<<"$ddepends" || fail "the desktop package does not depend on tarvofx-server"
else
  [ -z "$desktop_deb" ] || fail "a desktop package without the desktop program"
fi
echo "packages in $out: ok"
