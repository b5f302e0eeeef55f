#!/usr/bin/env bash
# Measures corvane-client on this machine against the best reference for each
# part of a run, and writes client/bench/RESULTS.md:
#   1. an empty `process` run against curl making the same POST with the same
#      certificates (wall time, peak memory, and the instructions that
#      callgrind counts, which the load of the machine does not move), with
#      where each spends its instructions and its resident memory;
#   2. `process` applying 10,000 actions that run /bin/true against
#      corvane-spawn-baseline starting /bin/true 10,000 times;
#   3. large answers: `list` of 1,000,000 actions against curl's GET of the
#      same body to /dev/null (wall time), and the peak memory over the idle
#      footprint of a run that does nothing, of that `list` and of `process`
#      with 100,000 actions whose names are unknown (no program started);
#   4. start-up: `help ban`, and a command word that is no command with a
#      valid configuration;
#   5. the micro benchmarks of corvane-bench, among them one action's command
#      through the runner against a bare posix_spawn, in one process;
#   6. `process` applying actions with the default commands through
#      fail2ban-client into a fail2ban-server in a scratch directory, against
#      as many fail2ban-client calls from a shell loop: the rate at which a
#      real host works off its actions;
#   7. a backlog of 1,000 bans and then 1,000 unbans through fail2ban-client:
#      `process` with `batch = 100` on both commands, against `process` with
#      one call per action and against the limit, the same addresses in one
#      fail2ban-client call each from a shell.
# Each comparison runs in interleaved rounds, so that a change of load on a
# shared machine weighs on both sides alike; the table gives medians of all
# runs. The section "## Notes" at the end of RESULTS.md, written by hand, is
# kept from one run to the next. Needs hyperfine, GNU time (/usr/bin/time),
# curl, openssl, jq, valgrind, gdb and fail2ban (scripts/install-deps.sh).
# BENCH_ROUNDS (default 5) sets the number of rounds, BENCH_FAIL2BAN_ACTIONS
# (default 100) the actions of case 6, BENCH_BATCH_ADDRESSES (default 1000)
# the addresses of case 7 and BENCH_BATCH_ROUNDS (default 1: one call per
# action takes minutes) its rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib.sh
rounds=${BENCH_ROUNDS:-5}
fail2ban_actions=${BENCH_FAIL2BAN_ACTIONS:-100}
batch_addresses=${BENCH_BATCH_ADDRESSES:-1000}
batch_rounds=${BENCH_BATCH_ROUNDS:-1}
results=$root/client/bench/RESULTS.md

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-bench.XXXXXX")
# Stops the background process whose pid the named variable holds, if any.
stop_background() { # variable
  local -n pid=$1
  if [[ -n $pid ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
}
server_pid=
stop_server() { stop_background server_pid; }
fail2ban_pid=
stop_fail2ban() { stop_background fail2ban_pid; }
cleanup() {
  stop_server
  stop_fail2ban
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '== %s\n' "$*"; }
fail() {
  printf 'bench: %s\n' "$*" >&2
  exit 1
}

for tool in hyperfine curl openssl jq valgrind callgrind_annotate gdb fail2ban-server fail2ban-client; do
  command -v "$tool" >/dev/null || fail "$tool is missing (bash scripts/install-deps.sh installs it)"
done
[[ -x /usr/bin/time ]] || fail "GNU time (/usr/bin/time) is missing (bash scripts/install-deps.sh installs it)"

step "building (default preset)"
cmake --preset default >"$work/configure.log" 2>&1 || { tail -n 40 "$work/configure.log" >&2; fail "configure failed"; }
cmake --build --preset default -j "$(nproc)" \
  --target corvane-client corvane-testserver corvane-bench corvane-spawn-baseline >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; fail "build failed"; }
build=$root/build/default/client
client=$build/corvane-client
server=$build/tools/testserver/corvane-testserver
micro=$build/bench/corvane-bench
baseline=$build/bench/corvane-spawn-baseline

step "making throwaway certificates"
cd "$work"
make_throwaway_pki "$work" "corvane bench CA" bench-host || fail "making the certificates failed"

# A JSON array of COUNT actions as a server writes them: ban, unban and
# unban-all in turn (or the names given), addresses from 10.0.0.0/8, four
# jails.
actions_file() { # count file [names]
  awk -v count="$1" -v names="${3:-ban unban unban-all}" 'BEGIN {
    kind_count = split(names, kinds, " ")
    split("sshd nginx-http-auth postfix-sasl dovecot", jails, " ")
    printf "["
    for (id = 1; id <= count; ++id) {
      printf "%s{\"id\":%d,\"action\":\"%s\",\"ip\":\"10.%d.%d.%d\",\"jail\":\"%s\"}", (id > 1 ? "," : ""),
        id, kinds[id % kind_count + 1], int(id / 65536) % 256, int(id / 256) % 256, id % 256, jails[id % 4 + 1]
    }
    printf "]\n"
  }' >"$2"
}
actions_file 0 none.json
actions_file 10000 actions-10k.json
actions_file 1000000 actions-1m.json
actions_file 100000 unknown-100k.json "noop"

# Starts the test server with the actions of FILE and further options; sets
# `port` and writes config-NAME.toml, whose commands are /bin/true.
start_server() { # name actions-file options...
  local name=$1 actions=$2
  shift 2
  stop_server
  start_test_server "$server" "$work" "server-$name.log" --actions "$actions" "$@" || fail "the test server did not start"
  port=$server_port
  cat >"config-$name.toml" <<EOF
client_bundle = "$work/bundle.pem"
ca_certs = "$work/ca.pem"
address = "https://127.0.0.1:$port"

[fail2ban_commands.ban_command]
program = "/bin/true"
args = ["set", "{jail}", "banip", "{ip}"]

[fail2ban_commands.unban_command]
program = "/bin/true"
args = ["set", "{jail}", "unbanip", "{ip}"]

[fail2ban_commands.unban_all_command]
program = "/bin/true"
args = ["reload", "--unban", "{jail}"]
EOF
}

# Runs hyperfine on named commands in interleaved rounds and keeps every
# run's wall time in times-SET.json.
measure() { # set runs-per-round warmup name command [name command]...
  local set=$1 runs=$2 warmup=$3
  shift 3
  local commands=() round
  while (($#)); do
    commands+=(-n "$1" "$2")
    shift 2
  done
  for round in $(seq "$rounds"); do
    hyperfine -N --style basic --warmup "$warmup" --runs "$runs" --export-json "$set-$round.json" "${commands[@]}"
  done
  jq -s '[.[].results[]] | group_by(.command) | map({(.[0].command): [.[].times[]]}) | add' \
    "$set"-*.json >"times-$set.json"
}

# Median wall time in seconds of the named command of a set.
median() { # set name
  jq -r --arg name "$2" '.[$name] | sort | if length % 2 == 1 then .[length / 2 | floor]
    else (.[length / 2 - 1] + .[length / 2]) / 2 end' "times-$1.json"
}

# The lowest and the highest ratio of the two commands' medians in one round.
round_ratios() { # set name name
  local file
  for file in "$1"-[0-9]*.json; do
    jq -r --arg a "$2" --arg b "$3" \
      '(.results[] | select(.command == $a) | .median) / (.results[] | select(.command == $b) | .median)' "$file"
  done | sort -n | awk 'NR == 1 { low = $1 } { high = $1 } END { printf "%.3f to %.3f", low, high }'
}

# Median peak resident set size in KiB over five runs.
peak_kib() { # command...
  local i
  for i in 1 2 3 4 5; do
    /usr/bin/time -f '%M' -o rss "$@" >/dev/null 2>rss.err || { cat rss.err >&2; fail "failed: $*"; }
    tail -n 1 rss
  done | sort -n | sed -n 3p
}

# Runs a command under callgrind, keeping its profile in FILE; prints the
# instructions it executed.
instructions() { # file command...
  local file=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$file" "$@" >/dev/null 2>callgrind.err ||
    { cat callgrind.err >&2; fail "failed under callgrind: $*"; }
  awk '/^summary:/ { print $2 }' "$file"
}

# The instructions of a callgrind profile by the object that executed them.
instructions_by_object() { # file
  awk '
    function name_of(spec,   id, rest) {
      if (!match(spec, /^\([0-9]+\)/)) {
        return spec
      }
      id = substr(spec, RSTART, RLENGTH)
      rest = substr(spec, RLENGTH + 1)
      sub(/^ /, "", rest)
      if (rest != "") {
        names[id] = rest
      }
      return names[id]
    }
    /^ob=/ { object = name_of(substr($0, 4)); next }
    /^cob=/ { name_of(substr($0, 5)); next }
    # The cost line after calls= is the callee'"'"'s, counted where it ran.
    /^calls=/ { callee = 1; next }
    /^[0-9+*-]/ { if (!callee) { cost[object] += $2 } callee = 0; next }
    END { for (o in cost) { printf "%d\t%s\n", cost[o], o } }' "$1" | LC_ALL=C sort -t "$(printf '\t')" -k2,2
}

# Resident KiB by mapped object of a command just before it exits.
resident_by_object() { # command...
  gdb -q -batch -ex 'set breakpoint pending on' -ex 'break _exit' -ex run \
    -ex 'python open("smaps", "w").write(open("/proc/%d/smaps" % gdb.selected_inferior().pid).read())' \
    --args "$@" >/dev/null 2>&1 || true
  [[ -s smaps ]] || fail "no memory map of: $*"
  awk '/^[0-9a-f]+-[0-9a-f]+ / { object = ($6 == "" ? "[anonymous]" : $6) }
    /^Rss:/ { rss[object] += $2 }
    END { for (o in rss) { printf "%d\t%s\n", rss[o], o } }' smaps | LC_ALL=C sort -t "$(printf '\t')" -k2,2
  rm -f smaps
}

ms() { awk -v s="$1" 'BEGIN { printf "%.1f ms", s * 1000 }'; }
millions() { awk -v n="$1" 'BEGIN { printf "%.2f M", n / 1e6 }'; }
secs() { awk -v s="$1" 'BEGIN { printf "%.2f s", s }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
verdict() { awk -v value="$1" -v limit="$2" 'BEGIN { print (value <= limit ? "met" : "missed") }'; }

load_before=$(uptime)
rows=()

step "1. empty process against curl"
start_server empty none.json
version="{\"version\":$(corvane_version_json)}"
curl_post=(curl -sS --cert bundle.pem --cacert ca.pem -H 'Content-Type: application/json' -d "$version"
  "https://127.0.0.1:$port/changes")
[[ $("${curl_post[@]}") == "[]" ]] || fail "curl did not get the empty list"
"$client" -c config-empty.toml process || fail "the empty process run failed"
measure empty 10 3 client "$client -c config-empty.toml process" \
  curl "curl -sS --cert bundle.pem --cacert ca.pem -H 'Content-Type: application/json' -d '$version' https://127.0.0.1:$port/changes"
client_time=$(median empty client)
curl_time=$(median empty curl)
client_peak=$(peak_kib "$client" -c config-empty.toml process)
curl_peak=$(peak_kib "${curl_post[@]}")
r=$(ratio "$client_time" "$curl_time")
rows+=("| 1. empty \`process\`: wall time | $(ms "$client_time") | curl, same POST: $(ms "$curl_time") | $r ($(round_ratios empty client curl)) | ≤ 1.0 | $(verdict "$r" 1.0) |")
r=$(ratio "$client_peak" "$curl_peak")
rows+=("| 1. empty \`process\`: peak RSS | $(mib "$client_peak") | curl: $(mib "$curl_peak") | $r | ≤ 1.0 | $(verdict "$r" 1.0) |")
client_instructions=$(instructions client.callgrind "$client" -c config-empty.toml process)
curl_instructions=$(instructions curl.callgrind "${curl_post[@]}")
r=$(ratio "$client_instructions" "$curl_instructions")
rows+=("| 1. empty \`process\`: instructions executed (callgrind) | $(millions "$client_instructions") | curl: $(millions "$curl_instructions") | $r | ≤ 1.0 | $(verdict "$r" 1.0) |")
# Both sides by object, the client's own program and curl's set side by side.
# The objects whose share differs by 0.05 M instructions or 32 KiB or more,
# the client's largest excess first, and the sums of all; the two programs
# themselves share a row.
profile_rows() { # client-table reference-table unit (M or KiB)
  LC_ALL=C join -t "$(printf '\t')" -1 2 -2 2 -a 1 -a 2 -e 0 -o 0,1.1,2.1 "$1" "$2" |
    awk -F '\t' -v client="$client" -v unit="$3" '
      function shown(v, sign) { return unit == "M" ? sprintf("%" sign ".2f M", v / 1e6) : sprintf("%" sign "d KiB", v) }
      { name = ($1 == client || $1 ~ /\/curl$/) ? "the program itself" : "`" $1 "`"; a[name] += $2; b[name] += $3 }
      END {
        for (n in a) {
          all_a += a[n]
          all_b += b[n]
          d = a[n] - b[n]
          if (d >= (unit == "M" ? 50000 : 32) || -d >= (unit == "M" ? 50000 : 32)) {
            printf "%d\t| %s | %s | %s | %s |\n", d, n, shown(a[n], ""), shown(b[n], ""), shown(d, "+")
          }
        }
        printf "%d\t| all objects | %s | %s | %s |\n", -2^31, shown(all_a, ""), shown(all_b, ""), shown(all_a - all_b, "+")
      }' |
    sort -t "$(printf '\t')" -k1,1nr | cut -f 2
}
instructions_by_object client.callgrind >client-instructions.tsv
instructions_by_object curl.callgrind >curl-instructions.tsv
resident_by_object "$client" -c config-empty.toml process >client-resident.tsv
resident_by_object "${curl_post[@]}" >curl-resident.tsv
instruction_profile=$(profile_rows client-instructions.tsv curl-instructions.tsv M)
resident_profile=$(profile_rows client-resident.tsv curl-resident.tsv KiB)

step "4. start-up"
"$client" help ban >/dev/null
"$client" -c config-empty.toml bna
measure startup 10 3 "help ban" "$client help ban" "unknown word" "$client -c config-empty.toml bna" \
  "/bin/true" "/bin/true"
idle_peak=$(peak_kib "$client" -c config-empty.toml bna)
startup_rows=(
  "| \`corvane-client help ban\` | $(ms "$(median startup "help ban")") |"
  "| \`corvane-client -c CONFIG bna\` (configuration read, certificates parsed, client assembled) | $(ms "$(median startup "unknown word")") |"
  "| \`/bin/true\`, for scale: the cost of starting any process here | $(ms "$(median startup /bin/true)") |"
)

step "2. process with 10,000 actions against 10,000 bare spawns"
# Confirmations keep the actions, so every run gets the same 10,000. The
# server polls an idle connection every 10 ms, which slows a small machine by
# several per cent for the client's run alone; it closes it after a second
# instead, and the client reconnects for its confirmation.
start_server spawn actions-10k.json --keep-confirmed --idle-close 1
lines=$("$client" -c config-spawn.toml process | grep -c '^Running command /bin/true ' || true)
[[ $lines -eq 10000 ]] || fail "process ran $lines commands, not 10000"
measure spawn 1 0 client "$client -c config-spawn.toml process" baseline "$baseline 10000"
client_time=$(median spawn client)
baseline_time=$(median spawn baseline)
r=$(ratio "$client_time" "$baseline_time")
rows+=("| 2. \`process\`, 10,000 actions running /bin/true: wall time | $(secs "$client_time") | corvane-spawn-baseline, 10,000 × posix_spawn and wait: $(secs "$baseline_time") | $r ($(round_ratios spawn client baseline)) | ≤ 1.02 | $(verdict "$r" 1.02) |")
spawn_row=${#rows[@]}

step "3. list of 1,000,000 actions and process of 100,000 unknown ones"
start_server list actions-1m.json
curl -sS --cert bundle.pem --cacert ca.pem -o body.json "https://127.0.0.1:$port/changes"
body_bytes=$(wc -c <body.json)
lines=$("$client" -c config-list.toml list | wc -l || true)
[[ $lines -eq 1000002 ]] || fail "list printed $lines lines, not 1000002"
measure list 5 2 client "$client -c config-list.toml list" \
  curl "curl -sS --cert bundle.pem --cacert ca.pem -o /dev/null https://127.0.0.1:$port/changes"
client_time=$(median list client)
curl_time=$(median list curl)
list_peak=$(peak_kib "$client" -c config-list.toml list)
# The same answer's peak in bodies over the idle footprint.
in_bodies() { # peak-kib body-bytes
  awk -v peak="$1" -v idle="$idle_peak" -v body="$2" 'BEGIN { printf "%.2f", (peak - idle) * 1024 / body }'
}
megabytes() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }
r=$(ratio "$client_time" "$curl_time")
rows+=("| 3. \`list\`, 1,000,000 actions ($(megabytes "$body_bytes") of JSON): wall time | $(ms "$client_time") | curl, same GET to /dev/null: $(ms "$curl_time") | $r ($(round_ratios list client curl)) | ≤ 2.0 | $(verdict "$r" 2.0) |")
over=$(in_bodies "$list_peak" "$body_bytes")
rows+=("| 3. \`list\`, 1,000,000 actions: peak RSS over the idle footprint, in bodies | $(mib "$list_peak") − $(mib "$idle_peak") idle | body: $(megabytes "$body_bytes") | $over | ≤ 1.5 | $(verdict "$over" 1.5) |")
# Confirmations keep the actions; no program runs for a name that is unknown.
start_server unknown unknown-100k.json --keep-confirmed
unknown_bytes=$(wc -c <unknown-100k.json)
lines=$("$client" -c config-unknown.toml process 2>&1 >/dev/null | grep -c '^Unknown action name noop ' || true)
[[ $lines -eq 100000 ]] || fail "process reported $lines unknown names, not 100000"
unknown_peak=$(peak_kib "$client" -c config-unknown.toml process)
stop_server
over=$(in_bodies "$unknown_peak" "$unknown_bytes")
rows+=("| 3. \`process\`, 100,000 actions with unknown names (no program started): peak RSS over the idle footprint, in bodies | $(mib "$unknown_peak") − $(mib "$idle_peak") idle | body: $(megabytes "$unknown_bytes") | $over | ≤ 1.5 | $(verdict "$over" 1.5) |")

step "5. micro benchmarks"
"$micro" --benchmark_min_time=0.5 --benchmark_enable_random_interleaving=true \
  --benchmark_out=micro.json --benchmark_out_format=json >/dev/null
median_of() { # benchmark
  jq -r --arg name "$1" '.benchmarks[] | select(.aggregate_name == "median" and (.name | startswith($name + "/")))
    | .real_time' micro.json
}
runner_time=$(median_of bm_run_command_true)
spawn_time=$(median_of bm_posix_spawn_true)
r=$(ratio "$runner_time" "$spawn_time")
# Placed after the whole-run row of case 2.
rows=("${rows[@]:0:spawn_row}"
  "| 2. one action, in one process, repetitions interleaved: the runner with 4 templated arguments | $(printf '%.0f µs' "$runner_time") | posix_spawn and wait: $(printf '%.0f µs' "$spawn_time") | $r | ≤ 1.02 | $(verdict "$r" 1.02) |"
  "${rows[@]:spawn_row}")
micro_rows=$(jq -r '.benchmarks | sort_by(.name)[] | select(.run_type != "aggregate" or .aggregate_name == "median")
  | "| `\(.name)` | \(.real_time | . * 10 | round / 10) \(.time_unit) | " +
  (if .bytes_per_second then "\(.bytes_per_second / 1048576 | round) MiB/s"
   else "\(.items_per_second | round) per s" end) + " |"' micro.json)

step "6. process through fail2ban-client against as many fail2ban-client calls"
# A fail2ban-server of its own: configuration, socket and log in the work
# directory, database in memory, one jail whose ban and unban do nothing.
# Without syslogsocket every fail2ban-client call would warn of it.
mkdir -p fail2ban/action.d
cat >fail2ban/fail2ban.conf <<CONF
[Definition]
loglevel = INFO
logtarget = $work/fail2ban.log
socket = $work/fail2ban.sock
pidfile = $work/fail2ban.pid
syslogsocket = auto
dbfile = :memory:
CONF
printf '[Definition]\nactionban = true\nactionunban = true\n' >fail2ban/action.d/nothing.conf
: >watched.log
printf '[ravelin]\nenabled = true\nbackend = polling\nlogpath = %s\nfilter =\naction = nothing\n' \
  "$work/watched.log" >fail2ban/jail.conf
fail2ban-server -f -x -c "$work/fail2ban" -s "$work/fail2ban.sock" -p "$work/fail2ban.pid" \
  >fail2ban-server.out 2>&1 &
fail2ban_pid=$!
f2b=(fail2ban-client -s "$work/fail2ban.sock" -c "$work/fail2ban")
for _ in $(seq 300); do
  "${f2b[@]}" get ravelin banned >/dev/null 2>&1 && break
  kill -0 "$fail2ban_pid" 2>/dev/null || { cat fail2ban-server.out >&2; fail "fail2ban-server did not start"; }
  sleep 0.1
done
"${f2b[@]}" get ravelin banned >/dev/null 2>&1 || fail "fail2ban-server did not answer within 30 seconds"
# Each address banned and then unbanned, as the server writes addresses, so
# that every run does the same work and leaves the jail empty.
awk -v count="$fail2ban_actions" 'BEGIN {
  printf "["
  for (id = 1; id <= count; ++id) {
    printf "%s{\"id\":%d,\"action\":\"%s\",\"ip\":\"192.0.2.%d/32\",\"jail\":\"sshd\"}", (id > 1 ? "," : ""),
      id, (id % 2 ? "ban" : "unban"), int((id + 1) / 2) % 256
  }
  printf "]\n"
}' >actions-fail2ban.json
start_server fail2ban actions-fail2ban.json --keep-confirmed --idle-close 1
# The default commands, pointed at this fail2ban-server.
options="\"-s\", \"$work/fail2ban.sock\", \"-c\", \"$work/fail2ban\""
cat >config-fail2ban.toml <<CONF
client_bundle = "$work/bundle.pem"
ca_certs = "$work/ca.pem"
address = "https://127.0.0.1:$port"

[fail2ban_commands.ban_command]
program = "fail2ban-client"
args = [$options, "set", "ravelin", "banip", "{ip}"]

[fail2ban_commands.unban_command]
program = "fail2ban-client"
args = [$options, "unban", "{ip}"]

[fail2ban_commands.unban_all_command]
program = "fail2ban-client"
args = [$options, "reload", "--unban", "ravelin"]
CONF
printf 'for n in $(seq %d); do\n  %s set ravelin banip 192.0.2.$n\n  %s unban 192.0.2.$n\ndone >/dev/null\n' \
  $((fail2ban_actions / 2)) "${f2b[*]}" "${f2b[*]}" >fail2ban-calls.sh
lines=$("$client" -c config-fail2ban.toml process | grep -c '^Running command fail2ban-client ' || true)
[[ $lines -eq $fail2ban_actions ]] || fail "process ran $lines commands, not $fail2ban_actions"
[[ $("${f2b[@]}" get ravelin banned) == "[]" ]] || fail "the jail is not empty after a run"
measure fail2ban 1 0 client "$client -c config-fail2ban.toml process" calls "bash fail2ban-calls.sh"
stop_server
client_time=$(median fail2ban client)
calls_time=$(median fail2ban calls)
r=$(ratio "$client_time" "$calls_time")
per_action=$(awk -v t="$client_time" -v n="$fail2ban_actions" 'BEGIN { printf "%.0f ms per action", t * 1000 / n }')
per_call=$(awk -v t="$calls_time" -v n="$fail2ban_actions" 'BEGIN { printf "%.0f ms per call", t * 1000 / n }')
rows+=("| 6. \`process\`, $fail2ban_actions actions through fail2ban-client: wall time | $(secs "$client_time"), $per_action | as many fail2ban-client calls from a shell loop: $(secs "$calls_time"), $per_call | $r ($(round_ratios fail2ban client calls)) | ≤ 1.05 | $(verdict "$r" 1.05) |")

step "7. a backlog of bans and then unbans in shared calls, one call per action, and in one call each"
# The same fail2ban-server. BENCH_BATCH_ADDRESSES bans and then as many
# unbans of the same addresses, so that every run leaves the jail empty:
# through process with batch = 100, through process with one call per
# action, and the limit, every address in one banip and one unban call from
# a shell.
awk -v count="$batch_addresses" 'BEGIN {
  printf "["
  for (id = 1; id <= 2 * count; ++id) {
    n = (id - 1) % count
    printf "%s{\"id\":%d,\"action\":\"%s\",\"ip\":\"10.7.%d.%d\",\"jail\":\"sshd\"}", (id > 1 ? "," : ""),
      id, (id <= count ? "ban" : "unban"), int(n / 256), n % 256
  }
  printf "]\n"
}' >actions-backlog.json
start_server backlog actions-backlog.json --keep-confirmed --idle-close 1
sed "s|^address = .*|address = \"https://127.0.0.1:$port\"|" config-fail2ban.toml >config-single.toml
awk '{ print } /^args = .*"\{ip\}"\]$/ { print "batch = 100" }' config-single.toml >config-batch.toml
addresses=$(awk -v count="$batch_addresses" 'BEGIN { for (n = 0; n < count; ++n) printf " 10.7.%d.%d", int(n / 256), n % 256 }')
printf '%s set ravelin banip%s >/dev/null\n%s unban%s >/dev/null\n' "${f2b[*]}" "$addresses" "${f2b[*]}" "$addresses" \
  >backlog-limit.sh
expected_calls=$(((batch_addresses + 99) / 100 * 2))
lines=$("$client" -c config-batch.toml process | grep -c '^Running command fail2ban-client ' || true)
[[ $lines -eq $expected_calls ]] || fail "process ran $lines calls with batch = 100, not $expected_calls"
[[ $("${f2b[@]}" get ravelin banned) == "[]" ]] || fail "the jail is not empty after a batched run"
saved_rounds=$rounds
rounds=$batch_rounds
measure backlog 1 0 batched "$client -c config-batch.toml process" single "$client -c config-single.toml process" \
  limit "bash backlog-limit.sh"
rounds=$saved_rounds
stop_server
stop_fail2ban
batched_time=$(median backlog batched)
single_time=$(median backlog single)
limit_time=$(median backlog limit)
r=$(ratio "$batched_time" "$limit_time")
speedup=$(ratio "$single_time" "$batched_time")
rows+=("| 7. \`process\`, $batch_addresses bans then $batch_addresses unbans through fail2ban-client with \`batch = 100\`: wall time | $(secs "$batched_time") | the same addresses in one \`banip\` and one \`unban\` call from a shell: $(secs "$limit_time") | $r ($(round_ratios backlog batched limit)) | ≤ 1.2 | $(verdict "$r" 1.2) |")
rows+=("| 7. the same with one call per action | $(secs "$single_time") | the batched run: $(secs "$batched_time") | $speedup times slower ($(round_ratios backlog single batched)) | ≥ 4 | $(awk -v s="$speedup" 'BEGIN { print (s >= 4 ? "met" : "missed") }') |")

load_after=$(uptime)
# The notes written by hand below the measured tables stay as they are.
notes=$(awk '/^## Notes/ { keep = 1 } keep' "$results" 2>/dev/null || true)
cpu=$(awk -F': *' '/^model name/ { print $2; exit }' /proc/cpuinfo)
{
  printf '# Benchmark results\n\n'
  printf 'Written by `bash scripts/bench.sh` on %s.\n\n' "$(date -u '+%Y-%m-%d %H:%M UTC')"
  printf -- '- Machine: %s, %s cores, Linux %s\n' "${cpu:-unknown CPU}" "$(nproc)" "$(uname -r)"
  printf -- '- Load before: `%s`\n' "$(sed 's/^ *//' <<<"$load_before")"
  printf -- '- Load after: `%s`\n\n' "$(sed 's/^ *//' <<<"$load_after")"
  printf 'Wall times are medians of all runs, taken in %s interleaved rounds' "$rounds"
  printf ' with hyperfine; peak RSS is the median of five runs under `/usr/bin/time`.'
  printf ' The client and its reference ran side by side against the local mutual-TLS'
  printf ' test server on 127.0.0.1 with the same certificates. A ratio is client over'
  printf ' reference, of the medians; in brackets the lowest and highest ratio of one round,'
  printf ' which show how much the load of the machine moved the result.\n\n'
  printf '| Case | corvane-client | Reference | Ratio | Target | Outcome |\n|---|---|---|---|---|---|\n'
  printf '%s\n' "${rows[@]}"
  printf '\n## Where an empty `process` run spends its instructions\n\n'
  printf 'Counted by callgrind for each object that executed them, client and curl side by side;'
  printf ' the objects that differ by 0.05 M or more.\n\n'
  printf '| Object | corvane-client | curl | Difference |\n|---|---|---|---|\n'
  printf '%s\n' "$instruction_profile"
  printf '\n## Where an empty `process` run keeps its memory\n\n'
  printf 'Resident memory of each mapped object just before the process exits, client and curl side by side;'
  printf ' the objects that differ by 32 KiB or more.\n\n'
  printf '| Object | corvane-client | curl | Difference |\n|---|---|---|---|\n'
  printf '%s\n' "$resident_profile"
  printf '\n## Start-up\n\n| Run | Wall time |\n|---|---|\n'
  printf '%s\n' "${startup_rows[@]}"
  printf '\n## Micro benchmarks (corvane-bench)\n\n| Benchmark | Time | Throughput |\n|---|---|---|\n'
  printf '%s\n' "$micro_rows"
  if [[ -n $notes ]]; then
    printf '\n%s\n' "$notes"
  fi
} >"$results"
step "written to client/bench/RESULTS.md"
cat "$results"
