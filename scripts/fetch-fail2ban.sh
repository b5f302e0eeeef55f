#!/usr/bin/env bash
# Fetches fail2ban of Debian 13 (trixie) and unpacks it under build/, so that
# the tests can run a second fail2ban-server beside the system's on Debian 12.
# fail2ban is pure Python, and 1.1.0 runs on Debian 12's python3. Nothing is
# installed: apt runs with a configuration, lists and cache of its own, from
# the mirror that the system's own sources name, checked against Debian's
# archive keys. A fetched tree is reused. On a system whose fail2ban is
# already trixie's or newer there is nothing to fetch.
#
# Prints the unpacked root on success. On failure writes the reason beside
# the root, where the tests read it, and exits 1.
set -euo pipefail
cd "$(dirname "$0")/.."

suite=trixie
top=$PWD/build/fail2ban
root=$top/$suite
note=$top/$suite.unavailable
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

fail() {
  mkdir -p "$top"
  echo "$*" >"$note"
  echo "fetch-fail2ban: $*" >&2
  exit 1
}

system=$(dpkg-query -W -f '${Version}' fail2ban 2>/dev/null || true)
if [[ -n "$system" ]] && dpkg --compare-versions "$system" ge 1.1.0; then
  echo "fetch-fail2ban: the system's fail2ban is $system already; nothing to fetch" >&2
  exit 0
fi

if [[ -x "$root/bin/fail2ban-server" ]]; then
  rm -f "$note"
  echo "$root"
  exit 0
fi

# The mirror that serves the system's own release; its lists come from the
# apt-get update that installed the packages.
. /etc/os-release
mirror=$(apt-get indextargets --format '$(REPO_URI)' "Release: ${VERSION_CODENAME:-}" 'Identifier: Packages' |
  head -n 1)
[[ -n "$mirror" ]] || fail "no apt source of ${VERSION_CODENAME:-this release} to take the mirror from (run apt-get update)"
[[ -r "$keyring" ]] || fail "$keyring is missing (Debian package debian-archive-keyring)"

apt_dir=$top/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/parts" "$apt_dir/debs"
echo "deb [signed-by=$keyring] $mirror $suite main" >"$apt_dir/sources.list"
# apt downloads as its own user, which must reach the partial directories.
chown -R _apt "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/debs" 2>/dev/null || true
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::Etc::Preferences=$apt_dir/parts/none"
  -o "Dir::Etc::PreferencesParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir"
  -o "Dir::Cache::Archives=$apt_dir/archives"
  -o "Debug::NoLocking=1"
  -o "APT::Get::List-Cleanup=0"
)
apt-get "${apt_options[@]}" -qq update >"$apt_dir/update.log" 2>&1 ||
  fail "apt-get update of $suite failed: $(tail -n 1 "$apt_dir/update.log")"
(cd "$apt_dir/debs" && rm -f fail2ban_*.deb &&
  apt-get "${apt_options[@]}" -qq download fail2ban >"$apt_dir/download.log" 2>&1) ||
  fail "apt-get download fail2ban from $suite failed: $(tail -n 1 "$apt_dir/download.log")"
deb=$(ls "$apt_dir"/debs/fail2ban_*_all.deb)

# Unpacked beside the root and renamed into place last, so that an
# interrupted fetch leaves no half tree to reuse.
fresh=$(mktemp -d "$top/.$suite.XXXXXX")
dpkg-deb -x "$deb" "$fresh"
# As the package's own installation would, so that no test pays for it.
python3 -m compileall -q -d "$root/usr/lib/python3/dist-packages/fail2ban" \
  "$fresh/usr/lib/python3/dist-packages/fail2ban" >/dev/null
mkdir -p "$fresh/bin"
# Each program runs on the system's python3 with this tree's modules first,
# so that the system's own fail2ban is never imported.
for program in fail2ban-server fail2ban-client; do
  cat >"$fresh/bin/$program" <<EOF
#!/bin/sh
PYTHONPATH='$root/usr/lib/python3/dist-packages' exec /usr/bin/python3 '$root/usr/bin/$program' "\$@"
EOF
  chmod 0755 "$fresh/bin/$program"
done
dpkg-deb -f "$deb" Version >"$fresh/version"
rm -rf "$root"
mv "$fresh" "$root"
rm -f "$note"
echo "$root"
