#!/usr/bin/env bash
# Installs what is needed and builds the oldest libcurl the client supports
# (once); checks the Debian package and gives every fuzzing harness a short
# run; then builds and runs every test twice: in the release build, and in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer that reads
# answers' heads as the package does; last, builds the client against the
# oldest libcurl and runs the transport's and the end-to-end tests there.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

echo "== the oldest libcurl"
bash scripts/oldest-libcurl.sh

echo "== package checks"
bash scripts/check-package.sh
echo "== fuzzing smoke run"
bash scripts/fuzz.sh "${CORVANE_FUZZ_SECONDS:-20}"

jobs=$(nproc)
for preset in default asan oldest-libcurl; do
  echo "== ${preset}: configure and build"
  cmake --preset "${preset}"
  cmake --build --preset "${preset}" -j "${jobs}"
  echo "== ${preset}: test"
  ctest --preset "${preset}" -j "${jobs}"
done
