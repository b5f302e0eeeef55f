#!/usr/bin/env bash
# Runs the README's two commands, `bash scripts/demo.sh` and then `bash
# scripts/test.sh`, as root in a fresh chroot of another Debian release on
# this machine: Debian 13 (trixie) unless a release is named. For a release
# check, not for CI (it takes an hour or more).
#
# The chroot is made anew with debootstrap in build/chroot-RELEASE, from the
# Debian mirror of this system's own apt sources, and gets the tree as
# scripts/check-package.sh copies it. The commands run in a mount namespace
# of their own, with the mounts that the tests' namespaces, journald and
# fail2ban need; no service starts on installation. The logs stay beside
# the chroot; the status is the worst of the two commands.
#
#   bash scripts/test-in-chroot.sh [release]
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$(pwd)
. scripts/lib.sh

release=${1:-trixie}
if [[ $(id -u) -ne 0 ]]; then
  echo "test-in-chroot.sh: run as root (debootstrap, chroot and mounts)" >&2
  exit 1
fi
for program in debootstrap unshare chroot; do
  command -v "${program}" >/dev/null || {
    echo "test-in-chroot.sh: ${program} is missing (apt-get install debootstrap util-linux coreutils)" >&2
    exit 1
  }
done

dir=${tree}/build/chroot-${release}
logs=${tree}/build/chroot-${release}-logs
# shellcheck source=/dev/null
host=$(. /etc/os-release && echo "${VERSION_CODENAME}")

# The repositories of this system's apt sources, given for the chroot's
# release: the mirror of the host's release, and its -updates and -security
# suites where the host has them.
sources=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' | sort -u |
  while read -r uri suite; do
    case ${suite} in
    "${host}") echo "deb ${uri} ${release} main" ;;
    "${host}"-updates | "${host}"-security) echo "deb ${uri} ${release}-${suite#"${host}"-} main" ;;
    esac
  done)
mirror=$(awk -v release="${release}" '$3 == release { print $2; exit }' <<<"${sources}")
if [[ -z ${mirror} ]]; then
  echo "test-in-chroot.sh: no mirror of ${host} in this system's apt sources (run apt-get update?)" >&2
  exit 1
fi

# Ends the processes still running in the chroot (a server a failed test
# left behind): they keep its mounts alive.
stop_leftovers() {
  local link pid
  for link in /proc/[0-9]*/root; do
    pid=${link#/proc/}
    pid=${pid%/root}
    if [[ $(readlink "${link}" 2>/dev/null) == "${dir}" ]]; then
      kill -TERM "${pid}" 2>/dev/null || true
    fi
  done
}

# Mounts what the tests need and runs the command in the chroot; called in a
# private mount namespace, so that every mount ends with it.
enter_chroot() { # dir command...
  local dir=$1
  shift
  # The tests make their own mount namespaces and remount / private in
  # them, which needs / to be a mount point.
  mount --bind "${dir}" "${dir}"
  mount -t proc proc "${dir}/proc"
  mount -t sysfs sysfs "${dir}/sys"
  mount --rbind /sys/fs/cgroup "${dir}/sys/fs/cgroup"
  mount --rbind /dev "${dir}/dev"
  mount -t tmpfs -o mode=1777 tmpfs "${dir}/tmp"
  mount -t tmpfs -o mode=0755 tmpfs "${dir}/run"
  mkdir -p "${dir}/run/lock"
  exec chroot "${dir}" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root TERM=dumb LANG=C.UTF-8 "$@"
}

in_chroot() { # command...
  unshare --mount --propagation private bash -c "$(declare -f enter_chroot); enter_chroot \"\$@\"" _ "${dir}" "$@"
}

# Runs one of the README's commands from the top of the copied tree, its
# output in LOG and its "== " steps on the terminal; sets the variables
# NAME_status and NAME_seconds.
run_command() { # name script
  local name=$1 script=$2 started=${SECONDS} status=0
  echo "== ${release}: bash ${script}"
  in_chroot bash -c "cd /root/corvane-client && bash ${script}" </dev/null >"${logs}/${name}.log" 2>&1 &
  local pid=$!
  tail -n +1 --pid="${pid}" -f "${logs}/${name}.log" | grep --line-buffered -E '^== ' || true
  wait "${pid}" || status=$?
  stop_leftovers
  printf -v "${name}_status" '%d' "${status}"
  printf -v "${name}_seconds" '%d' $((SECONDS - started))
}

stop_leftovers
rm -rf "${dir}" "${logs}"
mkdir -p "${dir}" "${logs}"

echo "== ${release}: debootstrap from ${mirror} into ${dir}"
started=${SECONDS}
if ! debootstrap "${release}" "${dir}" "${mirror}" >"${logs}/debootstrap.log" 2>&1; then
  tail -n 40 "${logs}/debootstrap.log"
  echo "test-in-chroot.sh: debootstrap failed; its log is ${logs}/debootstrap.log" >&2
  exit 1
fi
debootstrap_seconds=$((SECONDS - started))
echo "${sources}" >"${dir}/etc/apt/sources.list"
cp /etc/resolv.conf "${dir}/etc/resolv.conf"
# As in any chroot, packages must not start their services: a fail2ban or
# tinyproxy started there would act on this machine's network.
printf '#!/bin/sh\nexit 101\n' >"${dir}/usr/sbin/policy-rc.d"
chmod 0755 "${dir}/usr/sbin/policy-rc.d"

echo "== ${release}: copying the tree to /root/corvane-client"
copy_tree "${dir}/root/corvane-client"

run_command demo scripts/demo.sh
run_command test scripts/test.sh

# The summary: what the release has, how each command ended, and every test
# that failed or was skipped, with the reason it gave.
versions=$(in_chroot dpkg-query -W -f '${Package} ${Version}\n' g++ libcurl4t64 libcurl4 libssl3t64 libssl3 \
  fail2ban libcpp-httplib-dev lintian systemd 2>/dev/null || true)
echo
echo "== ${release}: summary (logs in ${logs})"
echo "Debian $(cat "${dir}/etc/debian_version"), debootstrap took ${debootstrap_seconds} s"
sed 's/^/  /' <<<"${versions}"
echo "demo.sh: exit status ${demo_status} after ${demo_seconds} s"
echo "test.sh: exit status ${test_status} after ${test_seconds} s"
grep -E '^(package: |failed package checks|== building the harnesses|== failed: )' "${logs}/test.log" | sed 's/^/  /' || true
# ctest's summary of each preset (default, then asan), with the tests that
# failed; LastTest.log holds every test's output, and so the message of each
# skipped one.
awk '/tests passed, / { print "  " $0 } /^The following tests FAILED:/ { failed = 1; next }
     failed && /^\t/ { print "  FAILED" $0; next } { failed = 0 }' "${logs}/test.log"
for preset in default asan; do
  results=${dir}/root/corvane-client/build/${preset}/Testing/Temporary/LastTest.log
  [[ -f ${results} ]] || continue
  awk -v preset="${preset}" '/^[0-9]+\/[0-9]+ Test: / { test = $3 }
       skipped { print "  skipped in " preset ": " test ": " $0; skipped = 0 }
       /: Skipped$/ { skipped = 1 }' "${results}"
done
[[ ${demo_status} -eq 0 ]] || exit "${demo_status}"
exit "${test_status}"
