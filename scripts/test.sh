#!/usr/bin/env bash
# Installs what is needed, and on Debian 12 fetches Debian 13's fail2ban
# into build/ (scripts/fetch-fail2ban.sh); builds the oldest libcurl the
# client supports (once); checks the Debian package and gives every fuzzing
# harness a short run; then builds and runs every test twice: in the release
# build, which runs the tests of a real fail2ban-server against both
# fail2ban releases, and in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer that reads answers' heads as a build against an
# older libcurl does; last, builds the client against the oldest libcurl and
# runs the transport's and the end-to-end tests there. A failed stage does
# not stop the later ones; the status is 1 if any failed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
echo "== fail2ban of Debian 13, for a second run of the fail2ban tests"
bash scripts/fetch-fail2ban.sh >/dev/null || echo "(those runs will skip, saying why)"

failed=()
stage() { # name command...
  local name=$1
  shift
  "$@" || failed+=("${name}")
}

echo "== the oldest libcurl"
stage "oldest libcurl" bash scripts/oldest-libcurl.sh

echo "== package checks"
stage "package checks" bash scripts/check-package.sh
echo "== fuzzing smoke run"
stage "fuzzing" bash scripts/fuzz.sh "${CORVANE_FUZZ_SECONDS:-20}"

jobs=$(nproc)
for preset in default asan oldest-libcurl; do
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
