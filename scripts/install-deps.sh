#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests, the demo and the
# benchmarks need. Run as root.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  libtomlplusplus-dev nlohmann-json3-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  tzdata fail2ban nftables iptables tinyproxy
  dpkg-dev lintian man-db groff-base systemd bash-completion file zsh
  clang-16 libclang-rt-16-dev
  curl hyperfine time valgrind gdb jq
  # libcurl 7.74 from Debian 11's source (scripts/oldest-libcurl.sh)
  autoconf automake libtool
)

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
