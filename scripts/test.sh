#!/usr/bin/env bash
# Installs what is needed; checks the Debian package and gives every fuzzing
# harness a short run; then builds and runs every test twice: in the release
# build, and in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
# A failed stage does not stop the later ones; the status is 1 if any failed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

failed=()
stage() { # name command...
  local name=$1
  shift
  "$@" || failed+=("${name}")
}

echo "== package checks"
stage "package checks" bash scripts/check-package.sh
echo "== fuzzing smoke run"
stage "fuzzing" bash scripts/fuzz.sh "${CORVANE_FUZZ_SECONDS:-20}"

jobs=$(nproc)
for preset in default asan; do
  echo "== ${preset}: configure and build"
  if cmake --preset "${preset}" && cmake --build --preset "${preset}" -j "${jobs}"; then
    echo "== ${preset}: test"
    stage "${preset} tests" ctest --preset "${preset}" -j "${jobs}"
  else
    failed+=("${preset} build")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  printf '== failed: %s\n' "${failed[@]}"
  exit 1
fi
