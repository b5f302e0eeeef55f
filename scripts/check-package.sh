#!/usr/bin/env bash
# Builds the Debian package with scripts/package.sh from a copy of the tree
# and checks it with the tools of the field: lintian, dpkg-deb, readelf, the
# program itself unpacked, systemd-analyze, man and groff, bash (and zsh where
# installed); then builds it again from a second copy elsewhere and compares
# the two byte for byte. Every check runs, the failed ones are named, and the
# status is 1 if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."

. scripts/lib.sh

scratch=$(mktemp -d)
trap 'rm -rf "${scratch}"' EXIT

echo "== package: build"
first=${scratch}/first/corvane-client
if ! copy_tree "${first}" || ! deb=$(bash "${first}/scripts/package.sh"); then
  echo "package: 0 passed, 1 failed"
  exit 1
fi
echo "${deb}"
root=${scratch}/root
dpkg-deb -x "${deb}" "${root}"
program=${root}/usr/bin/corvane-client
page=${root}/usr/share/man/man1/corvane-client.1.gz
bash_completion=${root}/usr/share/bash-completion/completions/corvane-client
units=(corvane-client.service corvane-client.timer)

# Every file of the package with its mode and owner; nothing else may be in it.
expected_contents="\
-rw-r--r-- root/root ./usr/lib/systemd/system/corvane-client.service
-rw-r--r-- root/root ./usr/lib/systemd/system/corvane-client.timer
-rwxr-xr-x root/root ./usr/bin/corvane-client
-rw-r--r-- root/root ./usr/share/bash-completion/completions/corvane-client
-rw-r--r-- root/root ./usr/share/doc/corvane-client/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/corvane-client/copyright
-rw-r--r-- root/root ./usr/share/doc/corvane-client/examples/config.toml
-rw-r--r-- root/root ./usr/share/doc/corvane-client/examples/corvane-client.timer.d/every-10-seconds.conf
-rw-r--r-- root/root ./usr/share/doc/corvane-client/fleet.md
-rw-r--r-- root/root ./usr/share/doc/corvane-client/server-api.md
-rw-r--r-- root/root ./usr/share/man/man1/corvane-client.1.gz
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_corvane-client"

usage_line='Usage: corvane-client [OPTIONS] <COMMAND>'

# The release that builds the package, as the README names it ("Debian 12").
build_release=$(. /etc/os-release && echo "${NAME%% *} ${VERSION_ID}")

# The Depends line that the README shows for a build on this release: the
# indented line after the one that ends "as built on Debian 12:".
readme_depends() {
  awk -v heading="as built on ${build_release}:" '
    found && /^    [^ ]/ { sub(/^    /, ""); print; exit }
    index($0, heading) && substr($0, length($0) - length(heading) + 1) == heading { found = 1 }' README.md
}

check_lintian() {
  lintian --allow-root --fail-on error --display-info "${deb}"
}

check_contents() {
  local listing
  listing=$(dpkg-deb -c "${deb}") || return 1
  diff -u <(sort <<<"${expected_contents}") \
    <(awk '$1 !~ /^d/ { print $1, $2, $6 }' <<<"${listing}" | sort) || return 1
  # Neither the live configuration nor its directory comes from the package.
  if grep -E ' \./(opt|etc)/' <<<"${listing}"; then
    echo "the package ships files under /opt or /etc"
    return 1
  fi
}

check_control() {
  local status=0 field value pattern version
  # Field, then an extended regular expression its value must match, or,
  # after a "!", must not match.
  local -a fields=(
    Section '^admin$'
    Priority '^optional$'
    Maintainer '^[^<>]+ <[^@<>]+@[^@<>]+>$'
    Depends '(^|, )ca-certificates(,|$)'
    Depends '(^|, )libc6 '
    Depends '(^|, )libcurl4(t64)? '
    Depends '(^|, )libssl3(t64)? '
    Depends '!tomlplusplus'
    Recommends '(^|, )fail2ban(,|$)'
  )
  for (( i = 0; i < ${#fields[@]}; i += 2 )); do
    field=${fields[i]}
    pattern=${fields[i + 1]}
    value=$(dpkg-deb -f "${deb}" "${field}")
    if [[ ${pattern} == '!'* ]]; then
      if grep -Eq -- "${pattern#!}" <<<"${value}"; then
        echo "${field}: '${value}' matches /${pattern#!}/"
        status=1
      fi
    elif ! grep -Eq -- "${pattern}" <<<"${value}"; then
      echo "${field}: '${value}' does not match /${pattern}/"
      status=1
    fi
  done
  # The README shows the line of a build on each release, and names the
  # distributions that it allows.
  value=$(dpkg-deb -f "${deb}" Depends)
  if [[ $(readme_depends) != "${value}" ]]; then
    echo "README.md does not show the Depends line '${value}' as built on ${build_release}"
    status=1
  fi
  # No maintainer script: nothing is enabled, created or overwritten on install.
  local control_files
  control_files=$(dpkg-deb --ctrl-tarfile "${deb}" | tar -t | grep -v '/$' | sort | tr '\n' ' ')
  if [[ ${control_files} != "./control ./md5sums " ]]; then
    echo "control archive holds: ${control_files}"
    status=1
  fi
  version=$(dpkg-deb -f "${deb}" Version)
  if [[ $(dpkg-parsechangelog -l packaging/debian/changelog -S Version) != "${version}" ]]; then
    echo "packaging/debian/changelog does not begin with version ${version}"
    status=1
  fi
  if ! grep -q "^\.TH .*\"corvane-client ${version%-*}\"" <<<"$(zcat "${page}")"; then
    echo "the manual page's title line does not name version ${version%-*}"
    status=1
  fi
  return "${status}"
}

check_stripped() {
  local description
  description=$(file -b "${program}")
  echo "${description}"
  [[ ${description} == *ELF*", stripped"* ]]
}

# Where the program runs is bounded by the newest glibc symbol version that it
# needs: a build on Debian 12 must stay within 2.34 to run on every
# distribution that the README names, a build on Debian 13 within that
# release's own glibc.
check_glibc_version() {
  local -A limits=([Debian 12]=2.34 [Debian 13]=2.41)
  local limit=${limits[${build_release}]-} highest
  if [[ -z ${limit} ]]; then
    echo "no glibc limit for a build on ${build_release}: add one here, and its Depends line to the README"
    return 1
  fi
  highest=$(readelf --version-info --wide "${program}" | grep -oE 'Name: GLIBC_[0-9.]+' |
    sed 's/.*_//' | sort -V | tail -n 1)
  if [[ -z ${highest} ]]; then
    echo "readelf shows no glibc symbol version that the program needs"
    return 1
  fi
  echo "highest glibc symbol version needed: ${highest}"
  if [[ $(printf '%s\n' "${limit}" "${highest}" | sort -V | tail -n 1) != "${limit}" ]]; then
    echo "above ${limit}; the symbols that need GLIBC_${highest}:"
    objdump -T "${program}" | grep -F "(GLIBC_${highest})"
    return 1
  fi
}

# The libcurl of the Depends line is the oldest that CI builds the client and
# runs its tests against (scripts/oldest-libcurl.sh). The package's sources
# that include libcurl compile, with the package's own flags, against that
# release's headers, so they use no function, option, info or flag of a
# later one; and the packaged program, run on that library, sets its
# connection up and goes as far as connecting.
check_libcurl_floor() {
  local depends prefix floor directory command file included status=0
  depends=$(dpkg-deb -f "${deb}" Depends | sed -nE 's/(^|.*, )libcurl4[a-z0-9]* \(>= ([^)]+)\).*/\2/p')
  if ! prefix=$(bash scripts/oldest-libcurl.sh 2>"${scratch}/oldest-libcurl.log"); then
    tail -n 40 "${scratch}/oldest-libcurl.log"
    return 1
  fi
  floor=$(sed -nE 's/^#define LIBCURL_VERSION "([^"]+)".*/\1/p' "${prefix}/include/curl/curlver.h")
  if [[ -z ${floor} || ${depends} != "${floor}" ]]; then
    echo "Depends names libcurl ${depends:-of no version}; the oldest libcurl built and tested is ${floor}"
    status=1
  fi
  while IFS=$'\t' read -r directory command file; do
    # The floor's headers before any other directory, right after the compiler.
    command=${command/ / -isystem ${prefix}/include }
    included=$(cd "${directory}" && eval "${command} -M") || return 1
    [[ ${included} == */curl/curl.h* ]] || continue
    echo "against libcurl ${floor}: ${file#"${first}"/}"
    if [[ ${included} != *"${prefix}/include/curl/curl.h"* ]]; then
      echo "  took libcurl's headers from elsewhere"
      status=1
    fi
    (cd "${directory}" && eval "${command} -fsyntax-only") || status=1
  done < <(jq -r '.[] | [.directory, (.command | sub(" -o [^ ]+ "; " ")), .file] | @tsv' \
    "${first}/build/package/compile_commands.json")
  local dir=${scratch}/floor-run output
  mkdir -p "${dir}"
  (. scripts/lib.sh && make_throwaway_pki "${dir}" "floor CA" floor-host) || return 1
  printf 'client_bundle = "%s"\nca_certs = "%s"\naddress = "https://127.0.0.1:9"\n' \
    "${dir}/bundle.pem" "${dir}/ca.pem" >"${dir}/config.toml"
  if ! grep -qF "${prefix}/lib/libcurl.so.4" <<<"$(LD_LIBRARY_PATH=${prefix}/lib ldd "${program}")"; then
    echo "the program does not load ${prefix}/lib/libcurl.so.4"
    return 1
  fi
  output=$(LD_LIBRARY_PATH=${prefix}/lib "${program}" -c "${dir}/config.toml" list 2>&1)
  echo "${output}"
  [[ ${output} == "Unable to get changes from server! Error error sending request for url (https://127.0.0.1:9/changes)" ]] ||
    status=1
  return "${status}"
}

check_help_runs() {
  local output status
  output=$("${program}" help)
  status=$?
  echo "${output}"
  if [[ ${status} -ne 0 ]]; then
    echo "corvane-client help exited with ${status}"
    return 1
  fi
  grep -qxF -- "${usage_line}" <<<"${output}"
}

check_units() {
  if ! command -v systemd-analyze >/dev/null; then
    echo "SKIPPED: systemd-analyze is not installed"
    return 0
  fi
  # verify wants ExecStart's program to exist and looks the Documentation=
  # page up: point both at the unpacked package.
  local dir=${scratch}/units unit output
  mkdir -p "${dir}"
  for unit in "${units[@]}"; do
    sed "s|/usr/bin/corvane-client|${program}|" "${root}/usr/lib/systemd/system/${unit}" >"${dir}/${unit}"
  done
  # verify reads the drop-ins beside a unit too: the example cadence with it.
  install -D -m 0644 "${root}/usr/share/doc/corvane-client/examples/corvane-client.timer.d/every-10-seconds.conf" \
    "${dir}/corvane-client.timer.d/every-10-seconds.conf"
  output=$(cd "${dir}" && MANPATH=${root}/usr/share/man systemd-analyze verify "${units[@]/#/./}" 2>&1) || {
    echo "${output}"
    return 1
  }
  # verify reports unknown keys and bad values but still exits 0.
  [[ -z ${output} ]] || {
    echo "${output}"
    return 1
  }
}

check_man_page() {
  local output
  output=$(
    LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "${page}" 2>&1 >/dev/null
    zcat "${page}" | groff -man -ww -z 2>&1
  )
  # Both report warnings and still exit 0.
  [[ -z ${output} ]] || {
    echo "${output}"
    return 1
  }
}

# Prints the completion that the packaged bash script offers for the words
# given, the last one being the word under the cursor; one word a line.
complete_with_bash() {
  bash --norc --noprofile -c '
    source "$1" || exit 1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    _corvane_client
    printf "%s\n" "${COMPREPLY[@]}"' _ "${bash_completion}" "$@"
}

check_bash_completion() {
  bash -n "${bash_completion}" || return 1
  mkdir -p "${scratch}/conf" && touch "${scratch}/conf/config.toml"
  local status=0 row got
  # The words on the command line, '' for an empty word under the cursor =>
  # the completions offered, in order.
  local -a cases=(
    "corvane-client b => ban"
    "corvane-client -c x.toml l => list"
    "corvane-client --config = x.toml p => process"
    "corvane-client -c ${scratch}/conf/con => ${scratch}/conf/config.toml"
    "corvane-client help u => unban"
    "corvane-client ban -j sshd -- => --time --info --help"
    "corvane-client ban -j '' => "
    "corvane-client unban -- - => "
  )
  for row in "${cases[@]}"; do
    local -a words
    read -ra words <<<"${row% =>*}"
    [[ ${words[-1]} == "''" ]] && words[-1]=
    got=$(complete_with_bash "${words[@]}" | tr '\n' ' ')
    if [[ ${got% } != "${row#*=> }" ]]; then
      echo "«${row% =>*}» offers «${got% }», expected «${row#*=> }»"
      status=1
    fi
  done
  return "${status}"
}

check_zsh_completion() {
  if ! command -v zsh >/dev/null; then
    echo "SKIPPED: zsh is not installed"
    return 0
  fi
  zsh -n "${root}/usr/share/zsh/vendor-completions/_corvane-client"
}

# The commands and the ban options that the program's own help lists are
# the ones that the completion offers and the manual page describes.
check_docs_follow_help() {
  local commands options status=0 word rendered
  commands=$("${program}" help 2>/dev/null | sed -n '/^Commands:/,/^$/s/^  \([a-z]\+\) .*/\1/p')
  options=$("${program}" help ban 2>/dev/null | grep -oE '^  -[a-z], --[a-z-]+' | grep -oE -- '-[a-z]|--[a-z-]+')
  if [[ -z ${commands} || -z ${options} ]]; then
    echo "corvane-client help lists no commands or no options of ban"
    return 1
  fi
  diff -u <(echo "${commands}") <(complete_with_bash corvane-client '') || status=1
  diff -u <(echo "${options}") <(complete_with_bash corvane-client ban -) || status=1
  rendered=$(MANWIDTH=80 man -l "${page}" 2>/dev/null)
  for word in ${commands}; do
    if ! grep -qE "^       ${word}( |$)" <<<"${rendered}"; then
      echo "the manual page describes no command ${word}"
      status=1
    fi
  done
  for word in ${options}; do
    grep -qF -- "${word}" <<<"${rendered}" || {
      echo "the manual page names no option ${word}"
      status=1
    }
  done
  return "${status}"
}

# Every key of the example configuration is documented in the manual page
# and in the README.
check_config_documented() {
  local keys key status=0
  keys=$(sed -nE 's/^#? ?([a-z_]+) = .*/\1/p; s/^#? ?\[([a-z_]+)\.([a-z_]+)\]$/\1\n\2/p' \
    "${root}/usr/share/doc/corvane-client/examples/config.toml" | sort -u)
  [[ -n ${keys} ]] || return 1
  for key in ${keys}; do
    grep -qF -- "${key}" <<<"$(zcat "${page}")" || {
      echo "the manual page does not mention ${key}"
      status=1
    }
    grep -qF -- "${key}" README.md || {
      echo "README.md does not mention ${key}"
      status=1
    }
  done
  return "${status}"
}

# The request paths and the bounds that the documents state are the ones in
# the code: each path the client requests is in the server contract's table
# and each path there is requested; each bound's value, as it stands in the
# code, is stated in the README, the manual page and the server contract.
check_docs_follow_code() {
  local status=0 row code text doc
  local contract=${root}/usr/share/doc/corvane-client/server-api.md
  diff -u --label "paths requested in client/src" --label "paths in server-api.md" \
    <(grep -rhoE '"/[a-z-]+"' client/src | tr -d '"' | sort -u) \
    <(grep -oE '^\| `(GET|POST) /[a-z-]+`' "${contract}" | grep -oE '/[a-z-]+' | sort -u) || status=1
  # The code as it sets the bound => the words the documents use for it;
  # "api" marks a bound that the server contract states too.
  local -a bounds=(
    "connect_timeout{30} => 30 seconds api"
    "stall_timeout{120} => 2 minutes api"
    "request_timeout{std::chrono::minutes(5)} => 5 minutes api"
    "max_body_size = std::size_t{256} << 20 => 256 MiB api"
    "k_max_redirects = 10 => 10 in a row api"
    "k_max_head_bytes = std::size_t{300} << 10 => 300 KiB api"
    "k_max_depth = 128 => 128 levels api"
    "k_max_file_size = std::size_t{4} << 20 => 4 MiB"
    "k_max_value_bytes = 255 => 255 bytes api"
    "k_max_shown_bytes = 1024 => 1,024 bytes"
    "k_max_expanded_bytes = std::uint64_t{1} << 20 => 1 MiB"
  )
  for row in "${bounds[@]}"; do
    code=${row% => *}
    text=${row#* => }
    text=${text% api}
    grep -rqF -- "${code}" client/src || {
      echo "client/src no longer says «${code}»: update this table and the documents"
      status=1
    }
    local -a docs=(README.md "${page}")
    [[ ${row} == *" api" ]] && docs+=("${contract}")
    for doc in "${docs[@]}"; do
      # The manual page's source breaks lines anywhere: join them.
      if ! grep -qF -- "${text}" <<<"$(zcat -f "${doc}" | tr '\n' ' ')"; then
        echo "${doc##*/} does not state «${text}» («${code}» in the code)"
        status=1
      fi
    done
  done
  return "${status}"
}

# The package built again from a second copy of the tree must be the same,
# byte for byte. The second build differs from the first in everything that
# must not matter: the tree's place and its files' times, a build directory
# outside the tree, the time of the build, the umask, time zone and locale.
check_reproducible() {
  local second=${scratch}/second/copy-of-the-tree other
  copy_tree "${second}" --touch || return 1
  if ! other=$(
    umask 0002
    TZ=Pacific/Chatham LC_ALL=C.UTF-8 CORVANE_PACKAGE_BUILD_DIR=${scratch}/second/build \
      bash "${second}/scripts/package.sh" 2>"${scratch}/second-build.log"
  ); then
    tail -n 40 "${scratch}/second-build.log"
    return 1
  fi
  sha256sum "${deb}" "${other}"
  cmp -s "${deb}" "${other}" && return 0
  echo "the two builds differ; the archive members, the files, then the contents:"
  diff -u <(ar tv "${deb}") <(ar tv "${other}")
  diff -u <(dpkg-deb -c "${deb}") <(dpkg-deb -c "${other}")
  dpkg-deb -R "${deb}" "${scratch}/first-unpacked"
  dpkg-deb -R "${other}" "${scratch}/second-unpacked"
  diff -r "${scratch}/first-unpacked" "${scratch}/second-unpacked" | while IFS= read -r line; do
    echo "${line}"
    if [[ ${line} =~ ^Binary\ files\ (.+)\ and\ (.+)\ differ$ ]]; then
      echo "  $(cmp -l "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" | wc -l) bytes differ"
    fi
  done
  return 1
}

passed=0
failed=()
for check in lintian contents control stripped glibc_version libcurl_floor help_runs units man_page bash_completion \
  zsh_completion docs_follow_help config_documented docs_follow_code reproducible; do
  echo "== package: ${check}"
  if "check_${check}"; then
    passed=$((passed + 1))
  else
    failed+=("${check}")
    echo "FAILED: ${check}"
  fi
done

[[ ${#failed[@]} -eq 0 ]] || echo "failed package checks: ${failed[*]}"
echo "package: ${passed} passed, ${#failed[@]} failed"
[[ ${#failed[@]} -eq 0 ]]
