#!/usr/bin/env bash
# Installs the headless package on this machine with apt-get, runs the installed
# program, and purges the package again, so later tests find the machine as it was (the
# system user tarvofx stays, as Debian keeps such users). Runs only as root and when
# asked (CI=true or TARVO_PACKAGE_INSTALL=1): it changes the machine.
#   apt_install_test.sh OUT_DIR          (the packages of the deb test)
set -euo pipefail
out=$1
. "$(dirname "$0")/package_lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root to install a package"
[ "${CI:-}" = "true" ] || [ "${TARVO_PACKAGE_INSTALL:-}" = "1" ] ||
  skip "installs on this machine; only under CI=true or TARVO_PACKAGE_INSTALL=1"
command -v apt-get >/dev/null || skip "no apt-get"
server_deb=$(compgen -G "$out/tarvofx-server_*.deb" | head -1 || true)
[ -n "$server_deb" ] || fail "no tarvofx-server package in $out (the deb test makes it)"
contents=$(dpkg-deb -c "$server_deb")
grep -qE ' \./usr/bin/tarvofx-server$' <<<"$contents" || skip "this build has no tarvofx-server"
if dpkg-query -W -f='${Status}' tarvofx-server 2>/dev/null | grep -q 'install ok installed'; then
  # Ours from an interrupted run, or someone's real install: never touch the latter.
  [ -e /var/lib/tarvofx/.tarvo-package-test ] || skip "tarvofx-server is installed on this machine already"
fi

scratch=$(mktemp -d /tmp/tarvo-apt-test-XXXXXX)
apt_opts=(-y -qq -o DPkg::Lock::Timeout=300 --no-install-recommends)
purge() {
  stop_started || true
  DEBIAN_FRONTEND=noninteractive apt-get purge "${apt_opts[@]}" tarvofx-server >"$scratch/purge.log" 2>&1 ||
    echo "purge failed: $(tail -5 "$scratch/purge.log")" >&2
  rm -rf "$scratch"
}
trap purge EXIT

cp "$server_deb" "$scratch/"
DEBIAN_FRONTEND=noninteractive apt-get install "${apt_opts[@]}" "$scratch/$(basename "$server_deb")" \
  >"$scratch/install.log" 2>&1 || fail "apt-get install: $(tail -20 "$scratch/install.log")"
touch /var/lib/tarvofx/.tarvo-package-test 2>/dev/null || true

expect_file /usr/bin/tarvofx-server
expect_file /usr/lib/systemd/system/tarvofx-server.service
getent passwd tarvofx >/dev/null || fail "postinst made no user tarvofx"
id -nG tarvofx | tr ' ' '\n' | grep -qx dialout || fail "user tarvofx is not in dialout: $(id -nG tarvofx)"
man -w tarvofx-server >/dev/null 2>&1 || [ ! -x /usr/bin/man ] || fail "man finds no tarvofx-server page"

run_installed_server /usr/bin "$scratch" /usr/share/tarvofx
echo "installed with apt-get, served, purged"
