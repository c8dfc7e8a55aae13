#!/usr/bin/env bash
# Runs kelvane on this machine against local peers: installs what is missing,
# builds the release binary, starts Redis, MariaDB, a Kafka broker and a small
# site server on 127.0.0.1, writes a configuration file for them and runs the
# connector in the foreground. Ctrl-C stops the connector, then the peers.
#
#   bash scripts/run-local.sh [--no-build]
#
#   --no-build   skip the installation and the build; run the binary as built
#
# Settings (environment):
#   KELVANE_LOCAL_PORT_BASE  first loopback port (default 20000): Redis +0,
#                            MariaDB +2, Kafka +3 (controller +4), site server +5,
#                            bus endpoint +6, debug socket endpoint +7
#
# Everything lies under build/local-peers: the peers' data and logs, the
# configuration file kelvane.json, the pid file and the site server's log.
# The positions and events topics are "positions" and "events".
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

build=1
for arg in "$@"; do
  case "$arg" in
    --no-build) build=0 ;;
    *) echo "usage: $0 [--no-build]" >&2; exit 2 ;;
  esac
done

release_dir=$repo/build/release
binary=$release_dir/src/kelvane
local_dir=$repo/build/local-peers
base=${KELVANE_LOCAL_PORT_BASE:-20000}
redis_port=$base
mariadb_port=$((base + 2))
kafka_port=$((base + 3))
kafka_controller_port=$((base + 4))
site_port=$((base + 5))
bus_port=$((base + 6))
debug_port=$((base + 7))
peer_sh=$repo/scripts/peers/peer.sh

section() { printf '\n==== %s ====\n' "$*"; }

site_pid=
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  section "Stopping the local peers"
  if [ -n "$site_pid" ] && kill -0 "$site_pid" 2>/dev/null; then
    kill "$site_pid" 2>/dev/null || true
    wait "$site_pid" 2>/dev/null || true
  fi
  local peer
  for peer in kafka mariadb redis; do
    bash "$peer_sh" stop "$peer" "$local_dir/$peer" || status=1
  done
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ "$build" = 1 ]; then
  section "Installing dependencies"
  bash "$repo/scripts/install-deps.sh"

  section "Building the release binary in $release_dir"
  cmake -S "$repo" -B "$release_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKELVANE_SANITIZE=OFF -DKELVANE_BUILD_TESTS=OFF -DKELVANE_BUILD_BENCHMARKS=OFF
  cmake --build "$release_dir" -j "$(nproc)" --target kelvane
fi
if [ ! -x "$binary" ]; then
  echo "run-local: $binary is missing; run without --no-build" >&2
  exit 1
fi

mkdir -p "$local_dir"
chmod 700 "$local_dir"

# The local database's password: made once, kept in a file only root can read.
password_file=$local_dir/db-password
if [ ! -s "$password_file" ]; then
  (umask 077; head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' >"$password_file")
fi
# The local database keeps its tables and rows from one run to the next.
export KELVANE_PEER_KEEP_DATABASE=1
export KELVANE_TEST_MARIADB_DATABASE=kelvane
export KELVANE_TEST_MARIADB_USER=kelvane
KELVANE_TEST_MARIADB_PASSWORD=$(cat "$password_file")
export KELVANE_TEST_MARIADB_PASSWORD

section "Starting the local peers"
bash "$peer_sh" start redis "$local_dir/redis" "$redis_port"
bash "$peer_sh" start mariadb "$local_dir/mariadb" "$mariadb_port"
bash "$peer_sh" start kafka "$local_dir/kafka" "$kafka_port" "$kafka_controller_port"

/usr/bin/python3 "$repo/scripts/local/site_server.py" --port "$site_port" \
  </dev/null >>"$local_dir/site-server.log" 2>&1 &
site_pid=$!
deadline=$((SECONDS + 15))
until (exec 3<>"/dev/tcp/127.0.0.1/$site_port") 2>/dev/null; do
  if ! kill -0 "$site_pid" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
    echo "run-local: the site server did not start on 127.0.0.1:$site_port" >&2
    tail -n 20 "$local_dir/site-server.log" >&2 || true
    exit 1
  fi
  sleep 0.2
done
echo "site server on http://127.0.0.1:$site_port (log $local_dir/site-server.log)"

section "Creating the database schema"
mariadb --defaults-file="$local_dir/mariadb/client.cnf" <"$repo/scripts/local/schema.sql"
echo "applied scripts/local/schema.sql to database '$KELVANE_TEST_MARIADB_DATABASE'"

section "Writing the configuration"
config=$local_dir/kelvane.json
pidfile=$local_dir/kelvane.pid
(
  umask 077
  KELVANE_LOCAL_CONFIG=$config /usr/bin/python3 - "$pidfile" "$debug_port" "$bus_port" "$site_port" \
    "$mariadb_port" "$redis_port" "$kafka_port" <<'EOF'
import json, os, sys
pidfile, debug_port, bus_port, site_port, mariadb_port, redis_port, kafka_port = sys.argv[1:]
config = {
    "system": {
        "pidfile": pidfile,
        "debug_port": f"tcp://127.0.0.1:{debug_port}",
        "local_debug": True,
        "max_storage_size": 100000,
    },
    "data_types": {
        "positions": {"enable": True, "kafka_topic": "positions"},
        "events": {"enable": True, "kafka_topic": "events"},
    },
    "zmq_message_bus": {"output_port": f"tcp://127.0.0.1:{bus_port}"},
    "server": {"url": f"http://127.0.0.1:{site_port}", "timeout": 10},
    "db": {
        "host": "127.0.0.1",
        "port": int(mariadb_port),
        "user": os.environ["KELVANE_TEST_MARIADB_USER"],
        "password": os.environ["KELVANE_TEST_MARIADB_PASSWORD"],
        "database": os.environ["KELVANE_TEST_MARIADB_DATABASE"],
    },
    "monitoring": {"active": False, "period_s": 60},
    "redis": {"host": "127.0.0.1", "port": int(redis_port), "password": ""},
    "debug": {"modify_server_state": False},
    "kafka_broker": {"bootstrap.servers": f"127.0.0.1:{kafka_port}"},
}
with open(os.environ["KELVANE_LOCAL_CONFIG"], "w") as out:
    json.dump(config, out, indent=2)
    out.write("\n")
EOF
)
echo "configuration: $config"

# The pid file stays after an exit; a stale one (its process gone, or another
# program by now) would keep the connector from starting.
if [ -s "$pidfile" ]; then
  old_pid=$(tr -dc '0-9' <"$pidfile")
  if [ -n "$old_pid" ] && [ "$(cat "/proc/$old_pid/comm" 2>/dev/null || true)" = kelvane ]; then
    echo "run-local: kelvane already runs with pid $old_pid ($pidfile)" >&2
    exit 1
  fi
  rm -f "$pidfile"
fi

section "Running kelvane (Ctrl-C stops it)"
echo "bus: kelvane subscribes to tcp://127.0.0.1:$bus_port; bind a ZeroMQ PUB socket there to send positions (\"\$pos{...}\") and events (\"#event{...}\")"
echo "Kafka: 127.0.0.1:$kafka_port, topics 'positions' and 'events'"
set +e
"$binary" -c "$config"
status=$?
set -e
echo "kelvane exited with status $status"
exit "$status"
