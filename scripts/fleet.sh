#!/usr/bin/env bash
# Measures the shipped service and timer at work on a Debian 13 host under
# systemd, and writes the figures to the section "The shipped service and
# timer on a Debian 13 host" of client/bench/RESULTS.md (docs/fleet.md and
# the README quote them). The host is a container booted with systemd-nspawn
# on a network of its own, with its own loopback and firewall: the package
# built from this tree and installed with apt, set up as the README says,
# with the README's jail (iptables-allports) in Debian's fail2ban; the local
# test server, built here, listens on the container's loopback. The phases,
# in this order (name some on the command line to run only those):
#   overlap      the 10-second drop-in with a ban command that takes 25 s:
#                the journal of runs that follow each other, a run started
#                by hand beside one, refused by the lock, and the timer going
#                on;
#   cost         each cadence with nothing pending for FLEET_COST_MINUTES
#                (10) minutes: runs, TCP connections (each a full TLS
#                handshake), requests, IP bytes each way, CPU time of the
#                service and of the test server, journal lines; and from
#                them what fleets of 100, 1,000 and 10,000 hosts cost;
#   propagation  each cadence: FLEET_PROPAGATION_BANS (40) bans queued on the
#                server at random moments, and the delay until fail2ban
#                holds each;
#   enrolment    FLEET_BANS (10,000) bans in force on the server before the
#                timer is enabled, with the example configuration (batch =
#                100) and then without batch: the time until every ban is in
#                the jail and confirmed. The run without batch takes the
#                longest, 30 to 60 minutes; one still going after
#                FLEET_ENROLMENT_MINUTES (300) is stopped, and its rate so
#                far stands for the rest.
# The load average of the machine is sampled every 10 seconds during each
# phase and written beside its figures: run it on a quiet machine. Needs
# root, systemd-nspawn (package systemd-container), jq, and either
# FLEET_TREE, a Debian 13 root file system with systemd and dbus to start
# from (copied, never changed), or debootstrap, which makes one from the
# mirror of this system's apt sources. The packages of the host are
# installed in the copy from the mirror named in the tree's own apt sources.
# The copy lives in FLEET_WORK (default: a new directory in TMPDIR or /tmp,
# which needs room for the tree and some hundreds of megabytes), which a later
# run may be pointed at to skip making it, and is removed at the end unless
# FLEET_KEEP=1. FLEET_SEED fixes the random moments of the
# propagation phase. Everything takes some two hours.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib.sh

all_phases=(overlap cost propagation enrolment)
if (($#)); then
  phases=("$@")
else
  phases=("${all_phases[@]}")
fi
cost_minutes=${FLEET_COST_MINUTES:-10}
propagation_bans=${FLEET_PROPAGATION_BANS:-40}
enrolment_bans=${FLEET_BANS:-10000}
enrolment_minutes=${FLEET_ENROLMENT_MINUTES:-300}
seed=${FLEET_SEED:-$(date +%s)}
results=$root/client/bench/RESULTS.md
section_title="The shipped service and timer on a Debian 13 host"
port=8443
dropin=every-10-seconds.conf
dropin_example=/usr/share/doc/corvane-client/examples/corvane-client.timer.d/$dropin

step() { printf '== %s\n' "$*"; }
fail() {
  printf 'fleet: %s\n' "$*" >&2
  exit 1
}

for phase in "${phases[@]}"; do
  [[ " ${all_phases[*]} " == *" $phase "* ]] || fail "no phase '$phase' (phases: ${all_phases[*]})"
done
[[ $(id -u) -eq 0 ]] || fail "run it as root: it boots a container"
for tool in systemd-nspawn nsenter jq; do
  command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install systemd-container util-linux jq)"
done
[[ -n ${FLEET_TREE:-} ]] || command -v debootstrap >/dev/null ||
  fail "debootstrap is missing (apt-get install debootstrap), or name a Debian 13 tree in FLEET_TREE"

work=${FLEET_WORK:-$(mktemp -d -t corvane-fleet.XXXXXX)}
mkdir -p "$work"
work=$(realpath "$work")
tree=$work/tree
pki=$work/pki

nspawn_pid=
leader=
server_pid=
sampler_pid=
stop_background() { # variable
  local -n pid=$1
  if [[ -n $pid ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
}
stop_server() { stop_background server_pid; }
power_off() {
  [[ -n $nspawn_pid ]] || return 0
  inside systemctl poweroff --no-block >/dev/null 2>&1 || true
  local _
  for _ in $(seq 600); do
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
  done
  stop_background nspawn_pid
}
cleanup() {
  stop_background sampler_pid
  stop_server
  power_off
  if [[ ${FLEET_KEEP:-0} == 1 ]]; then
    printf 'fleet: kept %s\n' "$work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A command inside the container, in all its namespaces.
inside() { nsenter -t "$leader" -a "$@"; }
# A program of this machine on the container's network alone.
on_its_network() { nsenter -t "$leader" -n "$@"; }

now() { date +%s.%N; }
# Seconds, with the given number of decimals.
fixed() { awk -v v="$1" -v d="${2:-1}" 'BEGIN { printf "%.*f", d, v }'; }
# A number with thousands separated by commas.
grouped() {
  awk -v v="$1" 'BEGIN {
    s = sprintf("%.0f", v); out = ""
    while (length(s) > 3) { out = "," substr(s, length(s) - 2) out; s = substr(s, 1, length(s) - 3) }
    print s out
  }'
}
# count, lowest, median, 90th percentile, highest and mean of the numbers on
# standard input, one a line.
summary() {
  sort -g | awk '{ v[NR] = $1; sum += $1 }
    END {
      if (NR == 0) { print "0 0 0 0 0 0"; exit }
      median = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      p90 = v[int(0.9 * NR + 0.999999)]
      print NR, v[1], median, p90, v[NR], sum / NR
    }'
}

# A systemd time span ("30s", "1min 30s") in seconds.
timespan_seconds() {
  awk '{ for (i = 1; i <= NF; ++i) { v = $i + 0
      if ($i ~ /ms$/) v /= 1000; else if ($i ~ /min$/) v *= 60; else if ($i ~ /h$/) v *= 3600
      total += v } }
    END { print total + 0 }'
}

# The load average of the machine every 10 seconds, into load-NAME.txt.
start_load_samples() { # name
  stop_background sampler_pid
  (
    while :; do
      printf '%s %s\n' "$(date +%s)" "$(cut -d ' ' -f 1 /proc/loadavg)"
      sleep 10
    done
  ) >"$work/load-$1.txt" &
  sampler_pid=$!
}
# One line on the load of the machine while the phase ran.
load_line() { # name
  stop_background sampler_pid
  cut -d ' ' -f 2 "$work/load-$1.txt" | summary |
    awk '{ printf "load average (1 minute, every 10 s, %d samples) %.2f to %.2f, mean %.2f", $1, $2, $5, $6 }'
}

# The first Debian mirror in this system's apt sources.
apt_mirror() {
  {
    awk '/^URIs:/ { for (i = 2; i <= NF; ++i) print $i }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true
    awk '/^deb / { for (i = 2; i <= NF; ++i) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }' \
      /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true
  } | grep -v -- '-security' | sed -n 1p
}

step "building the client, the test server and the package"
cmake --preset default >"$work/configure.log" 2>&1 || { tail -n 40 "$work/configure.log" >&2; fail "configure failed"; }
cmake --build --preset default -j "$(nproc)" --target corvane-client corvane-testserver >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; fail "build failed"; }
client=$root/build/default/client/corvane-client
server=$root/build/default/client/tools/testserver/corvane-testserver
deb=$(bash scripts/package.sh 2>"$work/package.log") || { tail -n 40 "$work/package.log" >&2; fail "package build failed"; }

if [[ ! -e $tree/etc/os-release ]]; then
  if [[ -n ${FLEET_TREE:-} ]]; then
    step "copying $FLEET_TREE"
    cp -a "$FLEET_TREE" "$tree"
  else
    mirror=$(apt_mirror)
    [[ -n $mirror ]] || fail "no mirror in this system's apt sources; name a Debian 13 tree in FLEET_TREE"
    step "making a Debian 13 tree with debootstrap"
    debootstrap --variant=minbase --include=systemd,dbus trixie "$tree" "$mirror" >"$work/debootstrap.log" 2>&1 ||
      { tail -n 40 "$work/debootstrap.log" >&2; fail "debootstrap failed"; }
  fi
fi
grep -q '^VERSION_ID="13"' "$tree/etc/os-release" || fail "the tree is not Debian 13"

step "installing fail2ban, iptables and the package in the tree"
cp "$deb" "$tree/root/corvane-client.deb"
systemd-nspawn -q -D "$tree" --register=no --keep-unit --pipe /usr/bin/env DEBIAN_FRONTEND=noninteractive \
  sh -c 'apt-get update && apt-get install -y --no-install-recommends --reinstall \
    fail2ban iptables python3-systemd /root/corvane-client.deb' >"$work/apt.log" 2>&1 ||
  { tail -n 40 "$work/apt.log" >&2; fail "installing the packages failed"; }
# Nothing else of the system's own schedule runs during the measurements.
for unit in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer; do
  ln -sfn /dev/null "$tree/etc/systemd/system/$unit"
done
# The README's jail.
cat >"$tree/etc/fail2ban/jail.d/ravelin.local" <<'EOF'
[ravelin]
enabled   = true
filter    =
backend   = polling
logpath   = /dev/null
bantime   = -1
banaction = iptables-allports
EOF
# The service's cgroup goes away after each run, and with it its CPU time;
# in a slice of its own the times add up (systemd's own accounting needs a
# cgroup v2 CPU controller, which a container on a hybrid host lacks).
mkdir -p "$tree/etc/systemd/system/corvane-client.service.d"
printf '[Service]\nSlice=measured.slice\n' >"$tree/etc/systemd/system/corvane-client.service.d/measured-slice.conf"

step "booting the container"
systemd-nspawn -q -D "$tree" --register=no --keep-unit --private-network -b --console=pipe \
  >"$work/boot.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 600); do
  leader=$(ps -o pid= --ppid "$nspawn_pid" | tr -d ' ' | sed -n 1p || true)
  [[ -n $leader && $(cat "/proc/$leader/comm" 2>/dev/null) == systemd ]] && break
  leader=
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$work/boot.log" >&2; fail "the container did not boot"; }
  sleep 0.1
done
[[ -n $leader ]] || fail "the container's systemd did not start"
# Its bus answers only some moments after systemd has started.
for _ in $(seq 300); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  [[ $state == running || $state == degraded ]] && break
  sleep 1
done
[[ $state == running || $state == degraded ]] || fail "the container did not finish booting: ${state:-no answer}"

step "setting the host up as the README says"
mkdir -p "$pki"
make_throwaway_pki "$pki" "corvane fleet CA" fleet-host ||
  fail "making the certificates failed"
inside install -d -o root -g root -m 0700 /opt/corvane
install -o root -g root -m 0600 "$pki/bundle.pem" "$tree/opt/corvane/client.pem"
install -o root -g root -m 0644 "$pki/ca.pem" "$tree/opt/corvane/ca.pem"
(umask 077 && printf 'client_bundle = "%s"\nca_certs = "%s"\naddress = "https://127.0.0.1:%d"\n' \
  "$pki/bundle.pem" "$pki/ca.pem" "$port" >"$work/host.toml")
printf '#!/bin/sh\nexec nsenter -t %d -n %s "$@"\n' "$leader" "$server" >"$work/testserver"
chmod +x "$work/testserver"

# Puts a configuration in place the README's way: written beside the live
# file, tried with check, renamed. `batched` is the example as shipped,
# `single` the example without batch, `slow` a ban command that takes 25 s.
use_config() { # batched|single|slow
  local new=/opt/corvane/config.toml.new
  case $1 in
  batched | single)
    inside install -o root -g root -m 0600 /usr/share/doc/corvane-client/examples/config.toml "$new"
    inside sed -i "s|^address = .*|address = \"https://127.0.0.1:$port\"|" "$new"
    [[ $1 == batched ]] || inside sed -i '/^batch = /d' "$new"
    ;;
  slow)
    inside install -o root -g root -m 0600 /dev/null "$new"
    cat >"$tree$new" <<EOF
client_bundle = "/opt/corvane/client.pem"
ca_certs = "/opt/corvane/ca.pem"
address = "https://127.0.0.1:$port"

[fail2ban_commands.ban_command]
program = "/bin/sh"
args = ["-c", "sleep 25; exec fail2ban-client set ravelin banip \"\$1\"", "slow-ban", "{ip}"]

[fail2ban_commands.unban_command]
program = "fail2ban-client"
args = ["unban", "{ip}"]

[fail2ban_commands.unban_all_command]
program = "fail2ban-client"
args = ["reload", "--unban", "ravelin"]
EOF
    ;;
  esac
  inside corvane-client -c "$new" check || fail "the $1 configuration does not pass check"
  inside mv "$new" /opt/corvane/config.toml
}

# The test server on the container's loopback, with the actions of FILE
# (none when empty); its requests in requests.log.
start_server() { # [actions-file]
  stop_server
  local options=(--port "$port" --request-log "$work/requests.log")
  [[ -z ${1:-} ]] || options+=(--actions "$1")
  start_test_server "$work/testserver" "$pki" "$work/server.log" "${options[@]}" || fail "the test server did not start"
}

# Ids confirmed to the test server since it started.
confirmed_ids() {
  jq -s '[.[] | select(.path == "/confirm-action") | .body | fromjson | .ids | length] | add // 0' \
    "$work/requests.log"
}

# minutely: the shipped timer; 10s: the shipped drop-in, installed as its
# comment says.
set_cadence() { # minutely|10s
  if [[ $1 == 10s ]]; then
    inside install -D -m 0644 "$dropin_example" "/etc/systemd/system/corvane-client.timer.d/$dropin"
  else
    inside rm -f "/etc/systemd/system/corvane-client.timer.d/$dropin"
  fi
  inside systemctl daemon-reload
}
start_timer() { inside systemctl enable --now corvane-client.timer 2>/dev/null; }
# Stops the timer and waits for a run in progress; forgets the last run, so
# that the next start is a new host's.
stop_timer() {
  inside systemctl disable --now corvane-client.timer 2>/dev/null
  while [[ $(inside systemctl is-active corvane-client.service || true) =~ ^(activating|active|deactivating)$ ]]; do
    sleep 1
  done
  inside systemctl clean --what=state corvane-client.timer 2>/dev/null || true
}

# The service's journal since a moment, one line each, the time first.
journal_since() { # epoch [more journalctl options]
  local since=$1
  shift
  inside journalctl -q --no-pager -o short-unix --since "@${since%.*}" -u corvane-client.service "$@" |
    awk -v since="$since" '$1 >= since'
}
# The time of every end of a run since a moment.
run_ends_since() { # epoch
  journal_since "$1" | awk '/Finished corvane-client\.service|Failed to start corvane-client\.service/ { print $1 }'
}
run_starts_since() { # epoch
  journal_since "$1" | awk '/Starting corvane-client\.service/ { print $1 }'
}
# Waits for a run that ends after the moment; prints its end.
wait_for_run_end() { # epoch [timeout seconds]
  local deadline=$(($(date +%s) + ${2:-600})) end
  while (($(date +%s) < deadline)); do
    end=$(run_ends_since "$1" | sed -n 1p)
    [[ -z $end ]] || {
      printf '%s\n' "$end"
      return 0
    }
    sleep 1
  done
  fail "no run ended within ${2:-600} s"
}

# The times at which fail2ban took each ban of the jail since a moment, as
# "address epoch", read in the container's own time zone.
ban_times() { # epoch
  local log=$tree/var/log/fail2ban.log
  [[ -s $log ]] || return 0
  awk '/\[ravelin\] Ban / { sub(/,/, ".", $2); print $1 " " $2 "\t" $NF }' "$log" >"$work/bans.tsv"
  [[ -s $work/bans.tsv ]] || return 0
  paste -d ' ' <(cut -f 2 "$work/bans.tsv") <(cut -f 1 "$work/bans.tsv" | inside date -f - +%s.%N) |
    awk -v since="$1" '$2 >= since'
}
# A jail as a new host has it: empty, with no record of earlier bans.
new_jail() {
  inside systemctl stop fail2ban
  inside rm -f /var/lib/fail2ban/fail2ban.sqlite3
  inside systemctl start fail2ban
  local _
  for _ in $(seq 60); do
    [[ $(banned_count 2>/dev/null || true) == 0 ]] && return 0
    sleep 1
  done
  fail "the jail is not empty after a restart of fail2ban"
}
empty_jail() {
  inside fail2ban-client unban --all >/dev/null
}
banned_count() {
  inside fail2ban-client status ravelin | awk -F '\t' '/Currently banned:/ { print $2 }'
}

# The counters of traffic to and from the test server in the container's
# firewall: connections (SYN), then packets and bytes each way.
count_traffic() {
  local rule
  for rule in "--dport $port --syn -m comment --comment corvane-connections" \
    "--dport $port -m comment --comment corvane-to-server" \
    "--sport $port -m comment --comment corvane-from-server"; do
    # shellcheck disable=SC2086
    inside iptables -w -C OUTPUT -o lo -p tcp $rule 2>/dev/null || inside iptables -w -A OUTPUT -o lo -p tcp $rule
  done
  inside iptables -w -Z OUTPUT
}
traffic() {
  inside iptables -w -S OUTPUT -v | awk '
    /corvane-connections/ { c = $(NF) ; cp = $(NF - 1) }
    /corvane-to-server/ { tp = $(NF - 1); tb = $NF }
    /corvane-from-server/ { fp = $(NF - 1); fb = $NF }
    END { print cp, tp, tb, fp, fb }'
}
# Microseconds of CPU the service's runs have used.
service_cpu_us() {
  inside sh -c 'cat /sys/fs/cgroup/unified/measured.slice/cpu.stat 2>/dev/null ||
    cat /sys/fs/cgroup/measured.slice/cpu.stat' | awk '$1 == "usage_usec" { print $2 }'
}
server_cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }

# Writes section-PHASE.md.
section_file() { printf '%s/section-%s.md' "$work" "$1"; }
subsection_title() {
  case $1 in
  overlap) echo "One run at a time at the 10-second cadence" ;;
  cost) echo "What a cadence costs, nothing pending" ;;
  propagation) echo "From a ban queued on the server to the host's jail" ;;
  enrolment) echo "A new host with $(grouped "$enrolment_bans") bans in force" ;;
  esac
}

phase_overlap() {
  step "overlap: the 10-second timer with a ban command that takes 25 s"
  start_load_samples overlap
  use_config slow
  start_server
  empty_jail
  set_cadence 10s
  start_timer
  wait_for_run_end "$(now)" >/dev/null
  local t0 first by_hand_status=0 holder line
  t0=$(now)
  on_its_network "$client" -c "$work/host.toml" ban --jail ravelin 198.51.100.1 >/dev/null
  # The run that applies it holds the lock while its command sleeps.
  for _ in $(seq 60); do
    holder=$(journal_since "$t0" | awk '/Running command \/bin\/sh/ { sub(/.*corvane-client\[/, ""); sub(/\].*/, ""); print; exit }')
    [[ -z $holder ]] || break
    sleep 1
  done
  [[ -n $holder ]] || fail "no run took the first ban"
  on_its_network "$client" -c "$work/host.toml" ban --jail ravelin 198.51.100.2 >/dev/null
  inside systemd-run --quiet --unit=corvane-client-by-hand --wait /usr/bin/corvane-client process 2>/dev/null ||
    by_hand_status=$?
  inside systemctl reset-failed corvane-client-by-hand.service 2>/dev/null || true
  for _ in $(seq 120); do
    [[ $(ban_times "$t0" | grep -c '^198\.51\.100\.[12] ' || true) -eq 2 ]] && break
    sleep 1
  done
  # And one ordinary run after them.
  first=$(ban_times "$t0" | awk '$1 == "198.51.100.2" { print $2 }')
  [[ -n $first ]] || fail "the second ban did not reach the jail"
  wait_for_run_end "$(awk -v t="$first" 'BEGIN { printf "%.6f", t + 1 }')" >/dev/null
  wait_for_run_end "$(now)" >/dev/null
  stop_timer
  inside journalctl -q --no-pager -o short-precise --since "@${t0%.*}" \
    -u corvane-client.service -u corvane-client-by-hand.service >"$work/overlap-journal.txt"
  # Each run ends before the next starts.
  local overlaps
  overlaps=$(journal_since "$t0" | awk '
    /Starting corvane-client\.service/ { if (running) bad++; running = 1 }
    /Finished corvane-client\.service|Failed to start corvane-client\.service/ { running = 0 }
    END { print bad + 0 }')
  line=$(grep -c "is locked by another run (process $holder)" "$work/overlap-journal.txt" || true)
  {
    printf '### %s\n\n' "$(subsection_title overlap)"
    printf 'Measured on %s, %s.\n\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(load_line overlap)"
    printf 'The 10-second drop-in, and a ban command that sleeps 25 s before it calls fail2ban-client: a ban queued, a second one while the run that took the first sleeps in its command, and `corvane-client process` started by hand with `systemd-run` while the first run sleeps in its command. The run by hand ended with status %s; %s line(s) name the run that held the lock (process %s); runs of the service that overlapped another: %s. The journal of the service and of the run by hand:\n\n' \
      "$by_hand_status" "$line" "$holder" "$overlaps"
    printf '```\n'
    cat "$work/overlap-journal.txt"
    printf '```\n'
  } >"$(section_file overlap)"
  empty_jail
  [[ $by_hand_status -eq 1 && $line -ge 1 && $overlaps -eq 0 ]] || fail "the runs overlapped or the lock did not hold"
}

phase_cost() {
  step "cost: each cadence for $cost_minutes minutes with nothing pending"
  start_load_samples cost
  use_config batched
  start_server
  count_traffic
  local cadence rows=() ticks
  ticks=$(getconf CLK_TCK)
  for cadence in minutely 10s; do
    set_cadence "$cadence"
    start_timer
    # From the end of one run to the end of another, so that the counters
    # hold whole runs.
    local start end cpu0 server0 requests0
    start=$(wait_for_run_end "$(now)")
    inside iptables -w -Z OUTPUT
    cpu0=$(service_cpu_us)
    server0=$(server_cpu_ticks)
    requests0=$(wc -l <"$work/requests.log")
    sleep $((cost_minutes * 60))
    end=$(wait_for_run_end "$(now)" 120)
    local traffic_counts cpu1 server1 requests1 runs lines period spread
    traffic_counts=$(traffic)
    cpu1=$(service_cpu_us)
    server1=$(server_cpu_ticks)
    requests1=$(wc -l <"$work/requests.log")
    runs=$(run_ends_since "$start" | awk -v start="$start" -v end="$end" '$1 > start && $1 <= end' | wc -l)
    lines=$(journal_since "$start" | awk -v start="$start" -v end="$end" '$1 > start && $1 <= end' | wc -l)
    period=$(run_starts_since "$start" | awk -v end="$end" '$1 <= end { if (!n++) first = $1; last = $1 }
      END { printf "%.1f", (n > 1 ? (last - first) / (n - 1) : 0) }')
    spread=$(inside systemctl show -P RandomizedDelayUSec corvane-client.timer | timespan_seconds)
    stop_timer
    ((cpu1 >= cpu0 && runs > 0)) || fail "the service's CPU time went back, or no run was counted"
    # cadence runs period connections packets-to bytes-to packets-from
    # bytes-from requests service-cpu-us server-ticks journal-lines spread
    rows+=("$cadence $runs $period $traffic_counts $((requests1 - requests0)) $((cpu1 - cpu0)) $((server1 - server0)) $lines $spread")
  done
  # The client alone, outside systemd, for comparison.
  local alone
  alone=$(inside bash -c 'for i in $(seq 30); do corvane-client process >/dev/null; done; times' |
    awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.1f", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1000 / 30 }')
  local row hosts
  {
    printf '### %s\n\n' "$(subsection_title cost)"
    printf 'Measured on %s over %s minutes of each cadence, %s.\n\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" \
      "$cost_minutes" "$(load_line cost)"
    printf 'Each run, by the container'"'"'s firewall counters on its loopback (IP packets, TCP/IP headers included), the test server'"'"'s request log, the CPU time of the service'"'"'s cgroup (the client, and systemd setting up its sandbox) and of the test server'"'"'s process, and the journal:\n\n'
    printf '| Cadence | runs measured | a run every | TCP connections (full TLS handshakes) a run | requests a run | client → server a run | server → client a run | CPU of the service a run | CPU of the test server a run | journal lines a run |\n'
    printf '|---|---|---|---|---|---|---|---|---|---|\n'
    for row in "${rows[@]}"; do
      awk -v ticks="$ticks" '{
        printf "| %s | %d | %.1f s | %.2f | %.2f | %.0f B in %.1f packets | %.0f B in %.1f packets | %.1f ms | %.1f ms | %.1f |\n",
          ($1 == "minutely" ? "shipped timer (minutely)" : "drop-in (every 10 s)"), $2, $3, $4 / $2, $9 / $2,
          $6 / $2, $5 / $2, $8 / $2, $7 / $2, $10 / 1000 / $2, $11 * 1000 / ticks / $2, $12 / $2
      }' <<<"$row"
    done
    printf '\nThe client alone, 30 runs by hand in the container outside systemd (user and system time of the children): %s ms a run.\n\n' "$alone"
    printf 'Per host and day, and what a fleet costs the server, computed from the runs above and the timer'"'"'s settings: a run a period (%s s and %s s), each host at its own fixed offset within RandomizedDelaySec (%s s and %s s), so that the runs of a fleet arrive evenly spread over that part of each period and none in the rest.\n\n' \
      "$(awk '{ print $3 }' <<<"${rows[0]}")" "$(awk '{ print $3 }' <<<"${rows[1]}")" \
      "$(awk '{ print $NF }' <<<"${rows[0]}")" "$(awk '{ print $NF }' <<<"${rows[1]}")"
    printf '| Cadence | hosts | runs and TLS handshakes a day | handshakes and requests a second, at the peak | client → server a day | server → client a day | CPU of each host a day | test server CPU at the peak |\n'
    printf '|---|---|---|---|---|---|---|---|\n'
    for row in "${rows[@]}"; do
      for hosts in 100 1000 10000; do
        awk -v hosts="$hosts" -v ticks="$ticks" '
          function bytes(b) { return b >= 1e9 ? sprintf("%.1f GB", b / 1e9) : sprintf("%.1f MB", b / 1e6) }
          function group(v,   s, out) {
            s = sprintf("%.0f", v); out = ""
            while (length(s) > 3) { out = "," substr(s, length(s) - 2) out; s = substr(s, 1, length(s) - 3) }
            return s out
          }
          {
            period = ($1 == "minutely" ? 60 : 10)
            spread = ($13 > 0 && $13 < period) ? $13 : period
            runs = 86400 / period * hosts
            peak = hosts / spread
            printf "| %s | %s | %s | %.1f | %s | %s | %.1f s | %.2f cores |\n",
              ($1 == "minutely" ? "minutely" : "every 10 s"), group(hosts), group(runs), peak, bytes(runs * $6 / $2),
              bytes(runs * $8 / $2), 86400 / period * $10 / 1e6 / $2, peak * $11 / ticks / $2
          }' <<<"$row"
      done
    done
  } >"$(section_file cost)"
}

phase_propagation() {
  step "propagation: $propagation_bans bans at random moments, each cadence"
  start_load_samples propagation
  use_config batched
  start_server
  local cadence index=0 rows=()
  for cadence in minutely 10s; do
    index=$((index + 1))
    empty_jail
    set_cadence "$cadence"
    start_timer
    local t0 period
    t0=$(wait_for_run_end "$(now)")
    period=$([[ $cadence == 10s ]] && echo 10 || echo 60)
    : >"$work/queued-$cadence.txt"
    # The gaps, drawn from one seeded sequence: awk's first draws after
    # seeds that differ little are nearly in step, and would put every ban
    # at one of a few points of the period. Gaps of up to half a period put
    # several bans in some runs and none in others; over the bans, the
    # moments fall evenly over the period.
    local i gap address gaps
    mapfile -t gaps < <(awk -v seed="$seed" -v c="$index" -v n="$propagation_bans" -v p="$period" \
      'BEGIN { srand(seed + c); for (i = 1; i <= n; ++i) printf "%.3f\n", rand() * 0.5 * p }')
    for i in $(seq "$propagation_bans"); do
      gap=${gaps[i - 1]}
      sleep "$gap"
      address="198.19.$((index * 16 + i / 256)).$((i % 256))"
      on_its_network "$client" -c "$work/host.toml" ban --jail ravelin "$address" >/dev/null
      printf '%s %s\n' "$address" "$(now)" >>"$work/queued-$cadence.txt"
    done
    local deadline=$(($(date +%s) + 3 * period + 120))
    while (($(date +%s) < deadline)); do
      [[ $(ban_times "$t0" | awk 'NR == FNR { q[$1] = 1; next } $1 in q' "$work/queued-$cadence.txt" - | wc -l) -ge $propagation_bans ]] &&
        break
      sleep 2
    done
    run_starts_since "$t0" >"$work/starts-$cadence.txt"
    stop_timer
    # Per ban: the delay to the jail, the wait for the run that took it, and
    # that run's work up to the ban.
    ban_times "$t0" | awk 'NR == FNR { queued[$1] = $2; next } ($1 in queued) && !($1 in seen) { seen[$1] = 1; print $1, queued[$1], $2 }' \
      "$work/queued-$cadence.txt" - >"$work/delays-$cadence.txt"
    [[ $(wc -l <"$work/delays-$cadence.txt") -eq $propagation_bans ]] ||
      printf 'fleet: not every ban reached the jail at the %s cadence\n' "$cadence" >&2
    # A run that had started but not yet fetched when the ban was queued
    # waited for nothing.
    awk 'NR == FNR { start[NR] = $1; n = NR; next }
      { run = 0; for (i = 1; i <= n; ++i) if (start[i] <= $3) run = start[i]
        wait = run - $2; if (wait < 0) wait = 0
        printf "%.3f %.3f %.3f\n", $3 - $2, wait, $3 - run }' "$work/starts-$cadence.txt" "$work/delays-$cadence.txt" \
      >"$work/parts-$cadence.txt"
    rows+=("$cadence $(cut -d ' ' -f 1 "$work/parts-$cadence.txt" | summary) $(cut -d ' ' -f 2 "$work/parts-$cadence.txt" | summary | cut -d ' ' -f 3,5) $(cut -d ' ' -f 3 "$work/parts-$cadence.txt" | summary | cut -d ' ' -f 3,5)")
    empty_jail
  done
  {
    printf '### %s\n\n' "$(subsection_title propagation)"
    printf 'Measured on %s, %s; random moments from seed %s.\n\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(load_line propagation)" "$seed"
    printf 'Each ban queued with `corvane-client ban` at a random moment (gaps drawn evenly from 0 to half a period, from one seeded sequence), timed from the return of that request to fail2ban'"'"'s `Ban` line for the address in the jail (its firewall rule follows within milliseconds); split into the wait for the run that took it (to systemd'"'"'s `Starting` line) and that run'"'"'s work up to the ban.\n\n'
    printf '| Cadence | bans in the jail | delay: lowest | median | 90th percentile | highest | mean | wait for the run: median, highest | the run up to the ban: median, highest |\n'
    printf '|---|---|---|---|---|---|---|---|---|\n'
    local row
    for row in "${rows[@]}"; do
      awk -v queued="$propagation_bans" '{
        name = ($1 == "minutely" ? "shipped timer (minutely)" : "drop-in (every 10 s)")
        printf "| %s | %d of %d | %.1f s | %.1f s | %.1f s | %.1f s | %.1f s | %.1f s, %.1f s | %.2f s, %.2f s |\n",
          name, $2, queued, $3, $4, $5, $6, $7, $8, $9, $10, $11
      }' <<<"$row"
    done
  } >"$(section_file propagation)"
}

# The runs since a moment that ran at least one command, as "start end".
working_runs_since() { # epoch
  journal_since "$1" | awk '
    /Starting corvane-client\.service/ { start = $1; worked = 0 }
    /Running command / { worked = 1 }
    /Finished corvane-client\.service|Failed to start corvane-client\.service/ { if (worked && start) print start, $1; start = 0 }'
}

phase_enrolment() {
  step "enrolment: $enrolment_bans bans in force, with batch = 100 and without"
  awk -v count="$enrolment_bans" 'BEGIN {
    printf "["
    for (id = 1; id <= count; ++id) {
      printf "%s{\"id\":%d,\"action\":\"ban\",\"ip\":\"198.18.%d.%d\",\"jail\":\"ravelin\"}", (id > 1 ? "," : ""),
        id, int(id / 256), id % 256
    }
    printf "]\n"
  }' >"$work/enrolment.json"
  set_cadence minutely
  local variant rows=() loads=()
  for variant in batched single; do
    step "enrolment: $variant"
    stop_timer
    new_jail
    use_config "$variant"
    start_server "$work/enrolment.json"
    start_load_samples "enrolment-$variant"
    local t0 seen first end runs calls banned rules pending last_ban complete=1
    t0=$(now)
    start_timer
    local deadline=$(($(date +%s) + enrolment_minutes * 60))
    while (($(date +%s) < deadline)) && (($(confirmed_ids) < enrolment_bans)); do
      sleep 2
    done
    seen=$(now)
    if (($(confirmed_ids) < enrolment_bans)); then
      # Past the limit: the run is stopped, and its rate so far stands for
      # the whole.
      complete=0
      printf 'fleet: the %s enrolment did not end within %s minutes; stopped\n' "$variant" "$enrolment_minutes" >&2
      inside systemctl stop corvane-client.service
    fi
    stop_timer
    loads+=("$(load_line "enrolment-$variant")")
    first=$(run_starts_since "$t0" | sed -n 1p)
    if ((complete)); then
      # The run that confirmed the last ban is the last one before that
      # with work to do.
      read -r _ end < <(working_runs_since "$t0" | awk -v seen="$seen" '$1 <= seen' | tail -n 1)
      runs=$(working_runs_since "$t0" | awk -v end="$end" '$2 <= end' | wc -l)
    else
      end=$seen
      runs=$(run_starts_since "$t0" | wc -l)
    fi
    calls=$(journal_since "$t0" | awk -v end="$end" '$1 <= end && /Running command fail2ban-client/' | wc -l)
    banned=$(banned_count)
    rules=$(inside iptables -w -S f2b-ravelin | grep -c -- '-j REJECT' || true)
    pending=$(on_its_network "$client" -c "$work/host.toml" list | tail -n +3 | wc -l)
    last_ban=$(ban_times "$t0" | awk '$1 ~ /^198\.18\./ { t = $2 } END { print t }')
    rows+=("$variant $t0 $first $end $runs $calls $banned $rules $pending $last_ban $complete")
    stop_server
  done
  new_jail
  {
    printf '### %s\n\n' "$(subsection_title enrolment)"
    printf 'Measured on %s, one after the other.\n\n' "$(date -u '+%Y-%m-%d %H:%M UTC')"
    printf 'The test server holds %s bans when the shipped timer is enabled on a host whose jail is empty; the time runs from enabling the timer to the end of the run that confirmed the last of them (the confirmation is its last step). The service, its unit and its sandbox as shipped; the README'"'"'s jail (`iptables-allports`, one firewall rule per address) in fail2ban. A run still going after %s minutes is stopped: its row counts the bans in the jail by then, and its times to the end are computed from their rate.\n\n' \
      "$(grouped "$enrolment_bans")" "$enrolment_minutes"
    printf '| Configuration | enabled to the first run | runs | fail2ban-client calls | bans in the jail | first run to the last ban in the jail | per ban | first run to confirmed | enabled to confirmed | firewall rules | left pending | load meanwhile |\n'
    printf '|---|---|---|---|---|---|---|---|---|---|---|---|\n'
    local index
    for index in "${!rows[@]}"; do
      awk -v count="$enrolment_bans" -v load="${loads[$index]}" '{
        name = ($1 == "batched" ? "the example, `batch = 100`" : "the example without `batch`")
        if ($11) {
          printf "| %s | %.0f s | %d | %s | %d | %.1f min | %.1f ms | %.1f min | %.1f min | %d | %d | %s |\n",
            name, $3 - $2, $5, $6, $7, ($10 - $3) / 60, ($10 - $3) * 1000 / $7, ($4 - $3) / 60, ($4 - $2) / 60, $8, $9, load
        } else {
          per_ban = ($10 - $3) / $7
          printf "| %s, stopped after %.1f min | %.0f s | %d | %s | %d of %d | %.1f min | %.1f ms | %.1f min, computed | %.1f min, computed | %d | %d | %s |\n",
            name, ($4 - $2) / 60, $3 - $2, $5, $6, $7, count, ($10 - $3) / 60, per_ban * 1000, per_ban * count / 60,
            ($3 - $2 + per_ban * count) / 60, $8, $9, load
        }
      }' <<<"${rows[$index]}"
    done
  } >"$(section_file enrolment)"
}

for phase in "${all_phases[@]}"; do
  [[ " ${phases[*]} " == *" $phase "* ]] && "phase_$phase"
done

step "writing client/bench/RESULTS.md"
# The section anew: the subsections of the phases that ran, the others as
# they stood.
old_subsection() { # title
  awk -v title="### $1" '$0 == title { keep = 1 } keep && /^##/ && $0 != title { exit } keep' "$results"
}
{
  printf '## %s\n\n' "$section_title"
  printf 'Written by `bash scripts/fleet.sh`: the package of this tree installed in a Debian 13 container (systemd %s, fail2ban %s) booted with systemd-nspawn on a network of its own, set up as the README says, against the local test server on its loopback. Machine: %s, %s cores, Linux %s. Each subsection names when it was measured and the load of the machine meanwhile; `bash scripts/fleet.sh PHASE...` measures again only those (phases: %s).\n' \
    "$(inside systemctl --version | awk 'NR == 1 { print $2 }')" "$(inside fail2ban-client --version | awk '{ sub(/^v/, "", $2); print $2 }')" \
    "$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)" "$(nproc)" "$(uname -r)" "${all_phases[*]}"
  for phase in enrolment propagation cost overlap; do
    printf '\n'
    if [[ -s $(section_file "$phase") ]]; then
      cat "$(section_file "$phase")"
    else
      old_subsection "$(subsection_title "$phase")"
    fi
  done
} | cat -s >"$work/section.md"
awk -v title="## $section_title" -v section="$work/section.md" '
  $0 == title { skip = 1; while ((getline line < section) > 0) print line; printed = 1; next }
  skip && /^## / { skip = 0; print "" }
  !skip { print }
  END { if (!printed) { print ""; while ((getline line < section) > 0) print line } }' "$results" | cat -s >"$work/RESULTS.md"
cp "$work/RESULTS.md" "$results"
cat "$work/section.md"
