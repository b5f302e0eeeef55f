#!/usr/bin/env bash
# Runs the end-to-end tests with each start of the client under valgrind's
# memcheck. A client run with a memory error or a definitely lost block ends
# with status 99, which fails its test. Prints, for each test that started the
# client, its runs of the client, how many of them ended by themselves, the
# errors and the definitely lost bytes, and fails if any test failed.
#
# Usage: scripts/valgrind.sh [gtest filter]
# The default filter leaves out two tests that do not fit memcheck: ten
# thousand process starts (each leaves a log), and a missing program, which
# under valgrind's own process start fails in the child (status 127) instead
# of at the start.
set -euo pipefail
cd "$(dirname "$0")/.."

filter=${1:-*-OperationsEndToEnd.ProcessConfirmsALargeListWholeAndInOrder:OperationsEndToEnd.ProcessReportsTemplateErrorsAndMissingPrograms}
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target corvane-e2e-tests
tests=build/default/client/tests/corvane-e2e-tests

logs=$(mktemp -d)
trap 'rm -rf "${logs}"' EXIT

# "Suite.Name" for each test, also "Prefix/Suite.Name/Param".
names=$("${tests}" --gtest_filter="${filter}" --gtest_list_tests |
  awk '/^[^ ]/ { suite = $1 } /^  [^ ]/ { print suite $1 }')

# Sums the numbers that follow `label` in the logs, thousands separators and all.
sum() {
  local label=$1
  shift
  cat "$@" | sed -n "s/.*${label} \([0-9,]*\).*/\1/p" | tr -d , | awk '{ s += $1 } END { print s + 0 }'
}

status=0
printf '%-72s %5s %5s %6s %9s %s\n' test runs ended errors "def.lost" result
for name in ${names}; do
  dir=${logs}/${name//\//_}
  mkdir -p "${dir}"
  result=passed
  if ! CORVANE_CLIENT_WRAPPER="valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite --log-file=${dir}/client.%p.log" \
      "${tests}" --gtest_filter="${name}" >"${dir}/test.log" 2>&1; then
    result=FAILED
    status=1
  fi
  # valgrind also opens a log for each command the client starts, between the
  # fork and the exec; a run is a log whose parent is not the client.
  shopt -s nullglob
  logs_here=("${dir}"/client.*.log)
  shopt -u nullglob
  runs=()
  for log in "${logs_here[@]}"; do
    parent=$(sed -n 's/.*Parent PID: \([0-9]*\).*/\1/p' "${log}")
    [ -e "${dir}/client.${parent}.log" ] || runs+=("${log}")
  done
  if [ "${#runs[@]}" -eq 0 ]; then
    [ "${result}" = passed ] || tail -n 40 "${dir}/test.log"
    continue
  fi
  # A run the test killed leaves no summary.
  ended=$(grep -l 'ERROR SUMMARY:' "${runs[@]}" | wc -l)
  printf '%-72s %5s %5s %6s %9s %s\n' "${name}" "${#runs[@]}" "${ended}" "$(sum 'ERROR SUMMARY:' "${runs[@]}")" \
    "$(sum 'definitely lost:' "${runs[@]}")" "${result}"
  if [ "${result}" != passed ]; then
    tail -n 40 "${dir}/test.log"
    grep -h -A20 -E 'Invalid|uninitialised|definitely lost in' "${runs[@]}" | head -n 80 || true
  fi
done
exit "${status}"
