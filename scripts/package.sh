#!/usr/bin/env bash
# Builds the Debian package: a release build with Debian's hardening flags in
# build/package (tests and benchmarks left out), then `cpack -G DEB`. The
# program reads answers' heads from their lines, the way that works with every
# libcurl from the package's oldest (see README "Distributions").
# Build output goes to standard error; standard output is the path of the
# .deb alone. CORVANE_PACKAGE_BUILD_DIR sets another build directory.
#
# The same source gives the same bytes, wherever and whenever it is built:
# the build paths are mapped out of the binary, and every time in the
# package (file times, the archives' own times) is SOURCE_DATE_EPOCH, by
# default the date of the newest entry of packaging/debian/changelog.
set -euo pipefail
cd -P "$(dirname "$0")/.."

build_dir=$(realpath -m "${CORVANE_PACKAGE_BUILD_DIR:-build/package}")

# CPack gives the archive members of the .deb the modes of files it creates.
umask 0022
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l packaging/debian/changelog -S Timestamp)}
# reproducible=+all maps the source directory, the working directory here,
# to "."; a build directory outside it is mapped too, to where it lies by
# default, so that its path does not reach the debug information and,
# through it, the build ID that stays in the stripped binary.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=+all"
{
  cmake -S . -B "${build_dir}" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCORVANE_BUILD_TESTS=OFF \
    -DCORVANE_BUILD_BENCH=OFF \
    -DCORVANE_SANITIZE=OFF \
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) -ffile-prefix-map=${build_dir}=./build/package" \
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
