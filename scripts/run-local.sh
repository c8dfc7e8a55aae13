#!/usr/bin/env bash
# Runs kelvane on this machine against local peers: installs what is missing,
# builds the release binary, starts Redis, MariaDB, a Kafka broker, a small
# site server (serving the demo tags and sublocations of scripts/local/demo)
# and a log collector on 127.0.0.1, writes a configuration file for them and
# runs the connector until it ends or is stopped. Ctrl-C, or SIGINT or SIGTERM
# sent to this script, stops the connector (the script passes the signal on
# and waits for it), then the helpers and the peers; a hang-up of its
# terminal (SIGHUP) counts as Ctrl-C. Once the run ends, further signals are
# ignored and an output that has gone (`| tee`, ended by the same Ctrl-C; a
# closed terminal) does not cut the stop short: its messages go to standard
# error instead, or else nowhere.
# scripts/local/publish-demo.py feeds it from the bus side.
#
#   bash scripts/run-local.sh [--no-build]
#
#   --no-build   skip the installation and the build; run the binary as built
#
# Settings (environment):
#   KELVANE_LOCAL_PORT_BASE  first loopback port (default 20000): Redis +0,
#                            MariaDB +2, Kafka +3 (controller +4), site server +5,
#                            bus endpoint +6, log collector (debug socket) +7
#   KELVANE_JOBS             parallel build jobs (default: all cores)
#
# Everything lies under build/local-peers: the peers' data and logs, the
# configuration file kelvane.json, the pid file, the site server's log and the
# connector's records from its debug socket (kelvane-debug.log). One run at a
# time uses that directory: a second run refuses to start and leaves the first
# alone. Each run starts with an empty Redis and a freshly formatted Kafka
# broker; the database (its tables and rows) is kept from one run to the next.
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
jobs=${KELVANE_JOBS:-$(nproc)}
base=${KELVANE_LOCAL_PORT_BASE:-20000}
redis_port=$base
mariadb_port=$((base + 2))
kafka_port=$((base + 3))
kafka_controller_port=$((base + 4))
site_port=$((base + 5))
bus_port=$((base + 6))
debug_port=$((base + 7))
peer_sh=$repo/scripts/peers/peer.sh

mkdir -p "$local_dir"
chmod 700 "$local_dir"

# One run at a time: a second run would reuse the first one's peers and stop
# them on its way out, or (with another port base) stop the recorded ones.
# The lock goes with this shell, also when it is killed; no child inherits it.
lock_file=$local_dir/run-local.lock
exec 9>>"$lock_file"
if ! flock -n 9; then
  holder=$(tr -dc '0-9' <"$lock_file" 2>/dev/null || true)
  echo "run-local: another run-local.sh${holder:+ (pid $holder)} is using $local_dir;" \
    "stop it first (Ctrl-C in its terminal). Nothing was started or stopped." >&2
  exit 1
fi
echo "$$" >"$lock_file"

section() { printf '\n==== %s ====\n' "$*"; }

# The helpers this run started (site server, log collector): pid per name.
declare -A helper_pids=()
# The connector's pid while it runs.
kelvane_pid=

# A line of the run's end. Once its output is gone (the reader of a pipe has
# ended, or the terminal has hung up), the rest of the end and what it runs
# write to standard error, or else to /dev/null: a failed write must not
# stop it part-way.
say() {
  printf '%s\n' "$*" 2>/dev/null && return 0
  if printf '%s\n' "$*" >&2 2>/dev/null; then
    exec >&2
  else
    exec >/dev/null 2>&1
  fi
}

# Stops what this run started: a connector still running (TERM, then waited
# for), then the helpers and the peers. Each step finds its own process, so a
# second call does no harm. Fails when a peer did not stop.
stop_everything() {
  local status=0
  if [ -n "$kelvane_pid" ] && kill -0 "$kelvane_pid" 2>/dev/null; then
    kill -TERM "$kelvane_pid" 2>/dev/null
    wait "$kelvane_pid" 2>/dev/null
  fi
  kelvane_pid=
  say ""
  say "==== Stopping the local peers ===="
  local name pid
  for name in "${!helper_pids[@]}"; do
    pid=${helper_pids[$name]}
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  # A peer's report comes back here and goes out through say: the output may
  # go away meanwhile (a hang-up), and a failed write in peer.sh would end it
  # as if the peer had not stopped. Its errors go to standard error as ever.
  local peer messages
  for peer in kafka mariadb redis; do
    messages=$(bash "$peer_sh" stop "$peer" "$local_dir/$peer" 9>&-) || status=1
    [ -z "$messages" ] || say "$messages"
  done
  return "$status"
}

# However the run ends (an error, the connector's exit, a closed output),
# the connector stops before its peers do. From here on, signals are
# ignored: the end runs to its end.
finish() {
  local status=$?
  trap '' INT TERM HUP PIPE
  set +e
  trap - EXIT
  stop_everything || status=1
  exit "$status"
}
# SIGINT, SIGTERM or a hang-up (SIGHUP, taken as SIGINT): a running connector
# gets the signal once and is waited for, then the helpers and the peers are
# stopped; further signals are ignored. It ends the run itself rather than
# through finish: a signal may come as finish starts, before it ignores them,
# and an exit from here would then end finish part-way.
on_signal() {
  trap '' INT TERM HUP PIPE
  set +e
  trap - EXIT
  local signal=$1 code
  code=$((128 + $(kill -l "$signal")))
  [ "$signal" != HUP ] || signal=INT
  if [ -n "$kelvane_pid" ]; then
    kill -s "$signal" "$kelvane_pid" 2>/dev/null
    local status=0
    wait "$kelvane_pid" || status=$?
    kelvane_pid=
    say "kelvane exited with status $status"
  fi
  stop_everything || code=1
  exit "$code"
}
# While a child starts, a signal waits until its pid is recorded: the end
# stops only the processes it knows of.
holding_signals=0
held_signal=
take_signal() {
  if [ "$holding_signals" = 1 ]; then
    held_signal=${held_signal:-$1}
  else
    on_signal "$1"
  fi
}
hold_signals() { holding_signals=1; }
release_signals() {
  holding_signals=0
  if [ -n "$held_signal" ]; then
    on_signal "$held_signal"
  fi
}
trap finish EXIT
trap 'take_signal INT' INT
trap 'take_signal TERM' TERM
trap 'take_signal HUP' HUP

# Starts a helper that writes its pid into a ready file once it listens, and
# waits for that file: a helper that cannot bind its port (taken by another
# program) exits instead, and the run stops here rather than let the
# connector talk to a stranger.
start_helper() {
  local name=$1 port=$2 log=$3
  shift 3
  local ready=$local_dir/${name// /-}.ready
  rm -f "$ready"
  # A process group of its own (set -m), as the connector's below: Ctrl-C
  # reaches this script alone, and the helpers outlive the connector.
  hold_signals
  set -m
  "$@" --ready "$ready" </dev/null >>"$log" 2>&1 9>&- &
  helper_pids[$name]=$!
  set +m
  release_signals
  local deadline=$((SECONDS + 15))
  until [ -s "$ready" ]; do
    if ! kill -0 "${helper_pids[$name]}" 2>/dev/null; then
      echo "run-local: the $name could not start on 127.0.0.1:$port" >&2
      tail -n 5 "$log" >&2 || true
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "run-local: port $port on 127.0.0.1 is already in use by another program;" \
          "stop it or choose another KELVANE_LOCAL_PORT_BASE" >&2
      fi
      exit 1
    fi
    if [ $SECONDS -ge $deadline ]; then
      echo "run-local: the $name gave no sign of life on 127.0.0.1:$port within 15 s (log $log)" >&2
      exit 1
    fi
    sleep 0.1
  done
  rm -f "$ready"
}

if [ "$build" = 1 ]; then
  section "Installing dependencies"
  bash "$repo/scripts/install-deps.sh" 9>&-

  section "Building the release binary in $release_dir"
  cmake -S "$repo" -B "$release_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKELVANE_SANITIZE=OFF -DKELVANE_BUILD_TESTS=OFF -DKELVANE_BUILD_BENCHMARKS=OFF 9>&-
  cmake --build "$release_dir" -j "$jobs" --target kelvane 9>&-
fi
if [ ! -x "$binary" ]; then
  echo "run-local: $binary is missing; run without --no-build" >&2
  exit 1
fi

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

section "Starting the site server and the log collector"
start_helper "site server" "$site_port" "$local_dir/site-server.log" \
  /usr/bin/python3 "$repo/scripts/local/site_server.py" --port "$site_port" --data "$repo/scripts/local/demo"
echo "site server on http://127.0.0.1:$site_port, serving scripts/local/demo (log $local_dir/site-server.log)"

debug_log=$local_dir/kelvane-debug.log
start_helper "log collector" "$debug_port" "$local_dir/log-collector.log" \
  /usr/bin/python3 "$repo/scripts/local/log_collector.py" --port "$debug_port" --output "$debug_log"
echo "log collector on tcp://127.0.0.1:$debug_port, writing $debug_log"

section "Starting the local peers"
bash "$peer_sh" start redis "$local_dir/redis" "$redis_port" 9>&-
bash "$peer_sh" start mariadb "$local_dir/mariadb" "$mariadb_port" 9>&-
bash "$peer_sh" start kafka "$local_dir/kafka" "$kafka_port" "$kafka_controller_port" 9>&-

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
        "max_record_delay_ms": 2000,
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

section "Running kelvane (Ctrl-C, or kill -TERM $$, stops it)"
echo "bus: kelvane subscribes to tcp://127.0.0.1:$bus_port; feed it with"
echo "  KELVANE_LOCAL_PORT_BASE=$base scripts/local/publish-demo.py"
echo "Kafka: 127.0.0.1:$kafka_port, topics 'positions' and 'events'; print what they hold with"
echo "  kcat -C -b 127.0.0.1:$kafka_port -t positions -o beginning -e"
echo "  kcat -C -b 127.0.0.1:$kafka_port -t events -o beginning -e"
# The connector runs in the background, in a process group of its own: bash
# runs a trap only between commands, and a wait ends at a signal where a
# command in the foreground would not. Ctrl-C reaches this script alone, and
# the connector gets the signal once, from on_signal.
hold_signals
set -m
"$binary" -c "$config" </dev/null 9>&- &
kelvane_pid=$!
set +m
release_signals
status=0
wait "$kelvane_pid" || status=$?
kelvane_pid=
echo "kelvane exited with status $status"
exit "$status"
