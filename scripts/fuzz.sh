#!/usr/bin/env bash
# Builds the libFuzzer harnesses and runs each for the given number of seconds
# (default 20), starting from the checked-in seeds. New inputs go to a scratch
# corpus; a crash leaves its reproducer in build/fuzz/artifacts/ and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

artifacts=build/fuzz/artifacts
mkdir -p "${artifacts}"
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT

status=0
for harness in build/fuzz/client/fuzz/fuzz-*; do
  name=$(basename "${harness}")
  seeds=client/fuzz/corpus/${name#fuzz-}
  seeds=${seeds//-/_}
  mkdir -p "${work}/${name}"
  echo "== ${name}: ${seconds} s"
  if ! "${harness}" -max_total_time="${seconds}" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="${artifacts}/${name}-" "${work}/${name}" "${seeds}" \
      >"${work}/${name}.log" 2>&1; then
    status=1
    tail -n 60 "${work}/${name}.log"
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^Done ' "${work}/${name}.log" || true
done
exit "${status}"
