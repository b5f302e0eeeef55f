#!/usr/bin/env bash
# Measures the peak memory of the program (the release build) at its own
# bounds: against servers that send a body without end, a transfer-coding
# bomb, a huge announced length or a body that trickles for the whole
# five-minute request bound, against valid answers of the full 256 MiB, and
# against answers of that size that are no list (blanks, nesting, a string
# without its end, many records and a bad last one) or that a general JSON
# parser holds several times over (blanks after the list, a skipped member
# of nulls, one value of non-ASCII text, one escaped member name).
# Prints one line per run: peak resident memory in KiB, command, case. The
# service's MemoryMax= is chosen from these. Takes some ten minutes (the
# trickle alone takes five) and about 5 GiB of memory for the test's own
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
