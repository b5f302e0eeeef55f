#!/usr/bin/env bash
# Shows corvane-client at work on this machine: installs what is needed,
# builds, makes throwaway certificates, starts the local coordination test
# server with a few pending actions and runs the client against it. The
# configured fail2ban commands are "echo", so they only print what fail2ban
# would be asked and nothing on this host changes. Run as root on Debian 12 or 13.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-demo.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '== %s\n' "$*"; }

# Runs a command with its output in a log, shown only when it fails.
quietly() {
  local log=$work/$1.log
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    printf 'demo: failed: %s\n' "$*" >&2
    exit 1
  fi
}

toml_string() {
  local text=${1//\\/\\\\}
  printf '"%s"' "${text//\"/\\\"}"
}

if [[ $(id -u) -eq 0 ]]; then
  step "installing the Debian packages (scripts/install-deps.sh)"
  quietly install bash scripts/install-deps.sh
else
  step "not root: skipping package installation, assuming scripts/install-deps.sh ran"
fi

step "building corvane-client and corvane-testserver"
quietly configure cmake --preset default
quietly build cmake --build --preset default -j "$(nproc)" --target corvane-client corvane-testserver
client=$root/build/default/client/corvane-client
server=$root/build/default/client/tools/testserver/corvane-testserver

step "making throwaway certificates in $work"
cd "$work"
make_throwaway_pki "$work" "corvane demo CA" demo-host

step "starting the local coordination server with four pending actions"
cat >actions.json <<'EOF'
[
  {"id": 1, "action": "ban", "ip": "203.0.113.5", "jail": "sshd"},
  {"id": 2, "action": "unban", "ip": "198.51.100.23", "jail": "sshd"},
  {"id": 3, "action": "quarantine", "ip": "192.0.2.99", "jail": "sshd"},
  {"id": 4, "action": "unban-all", "ip": "", "jail": "nginx-http-auth"}
]
EOF
start_test_server "$server" "$work" server.out --actions actions.json --request-log requests.jsonl
cat server.out

cat >config.toml <<EOF
client_bundle = $(toml_string "$work/bundle.pem")
ca_certs = $(toml_string "$work/ca.pem")
address = "https://localhost:$server_port"

# Each command only prints what fail2ban would be asked to do.
[fail2ban_commands.ban_command]
program = "echo"
args = ["fail2ban-client", "set", "{jail}", "banip", "{ip}"]

[fail2ban_commands.unban_command]
program = "echo"
args = ["fail2ban-client", "set", "{jail}", "unbanip", "{ip}"]

[fail2ban_commands.unban_all_command]
program = "echo"
args = ["fail2ban-client", "reload", "--unban", "{jail}"]
EOF

unexpected=0
# Shows one client run as it would look in a terminal, with its exit status.
run_client() { # expected-status arguments...
  local expected=$1 status=0
  shift
  printf '\n$ corvane-client %s\n' "$*"
  "$client" "$@" || status=$?
  printf '[exit status %d]\n' "$status"
  [[ $status -eq $expected ]] || unexpected=1
}

step "running the client"
run_client 0 -c config.toml list
run_client 0 -c config.toml process
run_client 0 -c config.toml list
run_client 0 -c config.toml ban -j sshd -i "demo" 192.0.2.7 2001:db8::1
run_client 0 -c config.toml list

printf '\n'
step "requests the server received (one JSON line each)"
cat requests.jsonl

kill -TERM "$server_pid"
wait "$server_pid" || { printf 'demo: the server did not stop cleanly\n' >&2; exit 1; }
server_pid=
if [[ $unexpected -ne 0 ]]; then
  printf 'demo: a client run ended with an unexpected exit status\n' >&2
  exit 1
fi
step "done; the server is stopped and the temporary files are removed"
