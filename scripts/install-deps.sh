#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the
# benchmarks need, on Debian 12 or 13. Run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  libtomlplusplus-dev nlohmann-json3-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  tzdata fail2ban nftables iptables tinyproxy
  dpkg-dev lintian man-db groff-base systemd bash-completion file zsh
  curl hyperfine time valgrind gdb jq
  # libcurl 7.74 from Debian 11's source (scripts/oldest-libcurl.sh)
  autoconf automake libtool
)

export DEBIAN_FRONTEND=noninteractive
apt-get update

# The fuzz build takes the newest clang whose sanitizer runtimes the release
# also has: each release offers its own set of versions.
clang=
for version in $(apt-cache search --names-only '^clang-[0-9]+$' | sed -E 's/^clang-([0-9]+) .*/\1/' | sort -nr); do
  if apt-cache show "libclang-rt-${version}-dev" >/dev/null 2>&1; then
    clang=${version}
    break
  fi
done
if [[ -z ${clang} ]]; then
  echo "install-deps.sh: no clang-N with libclang-rt-N-dev in the package lists" >&2
  exit 1
fi
packages+=("clang-${clang}" "libclang-rt-${clang}-dev")

apt-get install -y --no-install-recommends "${packages[@]}"
