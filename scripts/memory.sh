#!/usr/bin/env bash
# Measures the peak memory of the program (the release build) at its own
# bounds: against servers that send a body without end, a transfer-coding
# bomb, a huge announced length or a body that trickles for the whole
# five-minute request bound, and against valid answers of the full 256 MiB.
# Prints one line per run: peak resident memory in KiB, command, case. The
# service's MemoryMax= is chosen from these. Takes some ten minutes (the
# trickle alone takes five) and about 2 GiB of memory for the test's own
# server.
#
# Usage: scripts/memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target corvane-e2e-tests
build/default/client/tests/corvane-e2e-tests --gtest_also_run_disabled_tests \
  --gtest_filter='FaultsEndToEnd.DISABLED_PeakMemoryOfTheProgramAtItsOwnBounds' |
  grep -v '^Unknown action name'
