#!/usr/bin/env bash
# Builds the Debian package: a release build with Debian's hardening flags in
# build/package (tests and benchmarks left out), then `cpack -G DEB`.
# Build output goes to standard error; standard output is the path of the
# .deb alone.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${CORVANE_PACKAGE_BUILD_DIR:-build/package}

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
{
  cmake -S . -B "${build_dir}" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCORVANE_BUILD_TESTS=OFF \
    -DCORVANE_BUILD_BENCH=OFF \
    -DCORVANE_SANITIZE=OFF \
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
  cmake --build "${build_dir}" -j "$(nproc)"
  rm -f "${build_dir}"/*.deb
  (cd "${build_dir}" && cpack -G DEB)
} >&2

debs=("${build_dir}"/*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
  echo "package.sh: expected one .deb in ${build_dir}, found: ${debs[*]}" >&2
  exit 1
fi
realpath "${debs[0]}"
