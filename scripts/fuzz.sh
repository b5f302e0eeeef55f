#!/usr/bin/env bash
# Builds the libFuzzer harnesses and runs each for the given number of seconds
# (default 20), starting from the checked-in seeds. New inputs go to a scratch
# corpus; a crash leaves its reproducer in build/fuzz/artifacts/ and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
# The newest clang installed (scripts/install-deps.sh installs the newest that
# the release offers, with its sanitizer runtimes).
compiler=$(compgen -c clang++- | grep -xE 'clang\+\+-[0-9]+' | sort -t- -k2,2n | tail -n 1) || true
if [[ -z ${compiler} ]]; then
  echo "fuzz.sh: no clang++-N in PATH; scripts/install-deps.sh installs one" >&2
  exit 1
fi
echo "== building the harnesses with ${compiler}"
cmake --preset fuzz -DCMAKE_CXX_COMPILER="${compiler}" >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

artifacts=build/fuzz/artifacts
mkdir -p "${artifacts}"
work=$(mktemp -d)
trap 'rm -rf "${work}"' EXIT

# Identity seeds hold a private key: made fresh for each run, never checked in.
pem_seeds="${work}/pem-seeds"
mkdir -p "${pem_seeds}"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=fuzz -days 1 \
  -keyout "${work}/key.pem" -out "${work}/cert.pem" 2>/dev/null
cat "${work}/cert.pem" "${work}/key.pem" >"${pem_seeds}/bundle"
{ echo "text"; cat "${work}/key.pem"; openssl pkey -in "${work}/key.pem" -traditional; cat "${work}/cert.pem"; } \
  >"${pem_seeds}/two-keys"

status=0
for harness in build/fuzz/client/fuzz/fuzz-*; do
  name=$(basename "${harness}")
  seeds=client/fuzz/corpus/${name#fuzz-}
  seeds=${seeds//-/_}
  mkdir -p "${work}/${name}"
  echo "== ${name}: ${seconds} s"
  if ! "${harness}" -max_total_time="${seconds}" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="${artifacts}/${name}-" "${work}/${name}" "${seeds}" \
      $([ "${name}" = fuzz-pem_identity ] && echo "${pem_seeds}") \
      >"${work}/${name}.log" 2>&1; then
    status=1
    tail -n 60 "${work}/${name}.log"
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^Done ' "${work}/${name}.log" || true
done
exit "${status}"
