# Helpers for the scripts that run the client against the local test server
# (demo.sh, bench.sh) and for those that copy the tree (check-package.sh,
# test-in-chroot.sh). Source it; it changes no option of the caller's shell.

# The top of the tree, wherever the caller goes after sourcing this.
corvane_tree=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Copies the tree as it stands, committed or not, without build trees and
# git's own files, into DIR; further arguments go to the extracting tar.
copy_tree() { # dir tar-options...
  local dir=$1
  shift
  mkdir -p "${dir}" || return 1
  (
    cd "${corvane_tree}" || exit 1
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
      git ls-files -z --cached --others --exclude-standard | tar -c --null -T - --ignore-failed-read
    else
      tar -c --exclude=./.git --exclude='./build*' .
    fi
  ) | tar -x -C "${dir}" "$@"
}

# The version set by project(VERSION) in the top CMakeLists.txt.
corvane_version() {
  local version
  version=$(sed -nE 's/^project\(corvane-client VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' \
    "$corvane_tree/CMakeLists.txt")
  [[ -n $version ]] || { printf 'no project(VERSION) in %s/CMakeLists.txt\n' "$corvane_tree" >&2; return 1; }
  printf '%s\n' "$version"
}

# The "version" value of every request body, as the client writes it.
corvane_version_json() {
  local version major minor patch
  version=$(corvane_version) || return 1
  IFS=. read -r major minor patch <<<"$version"
  printf '{"major":%d,"minor":%d,"patch":%d}' "$major" "$minor" "$patch"
}

# Issues NAME.pem and NAME.key in DIRECTORY, signed by its ca.pem.
issue_throwaway_certificate() { # directory name subject extensions
  local dir=$1
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/$2.key" -out "$dir/$2.csr" -subj "$3" &&
    printf '%b' "$4" >"$dir/$2.ext" &&
    openssl x509 -req -in "$dir/$2.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -days 1 \
      -extfile "$dir/$2.ext" -out "$dir/$2.pem"
}

# Makes a throwaway PKI valid for a day in DIRECTORY: ca.pem (with ca.key),
# server.pem/server.key for localhost and 127.0.0.1, and bundle.pem, the
# client's certificate followed by its key, readable by its owner alone (a
# client run as root refuses it otherwise). openssl's output goes to
# DIRECTORY/pki.log and is shown only when a step fails.
make_throwaway_pki() { # directory ca-name client-name
  local dir=$1 log=$1/pki.log
  if ! {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 1 -subj "/CN=$2" &&
      issue_throwaway_certificate "$dir" server /CN=localhost \
        'basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n' &&
      issue_throwaway_certificate "$dir" client "/CN=$3" \
        'basicConstraints=critical,CA:FALSE\nextendedKeyUsage=clientAuth\n' &&
      (umask 077 && cat "$dir/client.pem" "$dir/client.key" >"$dir/bundle.pem")
  } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    printf 'making the throwaway certificates failed\n' >&2
    return 1
  fi
}

# Starts the test server PROGRAM in the background with the certificates of
# make_throwaway_pki in DIRECTORY and further options, its output in LOG;
# waits up to 30 seconds for it to listen. Sets server_pid and server_port.
start_test_server() { # program directory log options...
  local program=$1 dir=$2 log=$3
  shift 3
  local port_file=$dir/port
  rm -f "$port_file"
  "$program" --cert "$dir/server.pem" --key "$dir/server.key" --client-ca "$dir/ca.pem" \
    --port-file "$port_file" "$@" >"$log" 2>&1 &
  server_pid=$!
  local _
  for _ in $(seq 300); do
    if [[ -s $port_file ]]; then
      server_port=$(<"$port_file")
      return 0
    fi
    if ! kill -0 "$server_pid" 2>/dev/null; then
      cat "$log" >&2
      printf 'the test server did not start\n' >&2
      return 1
    fi
    sleep 0.1
  done
  printf 'the test server did not start within 30 seconds\n' >&2
  return 1
}
