#!/usr/bin/env bash
# Starts or stops one real peer of the tests (or of a local run) on 127.0.0.1.
#
#   peer.sh start <peer> <dir> <ports...>
#   peer.sh stop  <peer> <dir>
#
# Peers and their ports:
#   redis       <port>
#   redis_auth  <port>                    password: $KELVANE_TEST_REDIS_PASSWORD
#   mariadb     <port>                    socket <dir>/sock; database, user and
#                                         password: $KELVANE_TEST_MARIADB_DATABASE,
#                                         _USER, _PASSWORD (ALL on that database)
#   kafka       <port> <controller port>  single-node KRaft broker
#
# Everything a peer writes (configuration, data, log, pid file) lies under <dir>.
# `start` of a peer whose recorded process is alive and answering reuses it
# (its data as it is); otherwise it starts a new process: Redis empty, MariaDB
# on the data directory kept from earlier runs with the database made anew
# (kept as it is with KELVANE_PEER_KEEP_DATABASE=1) and the user created if
# missing, Kafka on a freshly formatted log directory. `stop` ends
# the recorded process (TERM, then KILL after 30 s) and succeeds when nothing
# runs. Every wait has a time limit; a failure names the peer and prints the
# tail of its log.
set -euo pipefail

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PYTHON=/usr/bin/python3

usage() {
  echo "usage: $0 start|stop redis|redis_auth|mariadb|kafka <dir> [ports...]" >&2
  exit 2
}

[ $# -ge 3 ] || usage
action=$1 peer=$2 dir=$3
shift 3
ports=("$@")

# What the recorded process's command line must contain to be this peer.
case "$peer" in
  redis|redis_auth) program_pattern='redis-server' ;;
  mariadb) program_pattern='mariadbd' ;;
  kafka) program_pattern='kafka\.Kafka' ;;
  *) usage ;;
esac

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
pid_file=$dir/$peer.pid
log_file=$dir/$peer.log

say() { echo "peer $peer: $*"; }

# Prints the last lines of a log file, if there is one.
show_log() {
  local file=${1:-$log_file}
  if [ -s "$file" ]; then
    echo "---- last lines of $file ----" >&2
    tail -n 60 "$file" >&2 || true
    echo "---- end of $file ----" >&2
  else
    echo "(log file $file is empty or missing)" >&2
  fi
}

# The pid of the process this call started, if any.
launched_pid=

# Reports a failure; a process this call started is ended, not left half-started.
fail() {
  echo "peer $peer: ERROR: $*" >&2
  show_log
  if [ -n "$launched_pid" ]; then
    stop_peer "$launched_pid" >&2 || true
  fi
  exit 1
}

need() {
  command -v "$1" >/dev/null 2>&1 || fail "'$1' is not installed (run scripts/install-deps.sh)"
}

# Whether a process lives: a zombie (ended, not yet reaped by its new parent)
# does not count.
alive() {
  local state
  kill -0 "$1" 2>/dev/null || return 1
  state=$(sed -n 's/^[0-9]* (.*) \([A-Za-z]\) .*/\1/p' "/proc/$1/stat" 2>/dev/null || true)
  [ "$state" != Z ]
}

# The pid recorded in the pid file when that process is alive and is this
# peer's program (a recycled pid of another program does not count), else "".
running_pid() {
  local pid
  [ -s "$pid_file" ] || return 0
  pid=$(tr -dc '0-9' <"$pid_file")
  [ -n "$pid" ] || return 0
  alive "$pid" || return 0
  if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$program_pattern"; then
    echo "$pid"
  fi
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

check_ports_free() {
  local p
  for p in "$@"; do
    if port_in_use "$p"; then
      echo "peer $peer: ERROR: port $p on 127.0.0.1 is already in use by a process that is not recorded in $pid_file" >&2
      exit 1
    fi
  done
}

# Starts "$@" in the background in a session of its own, detached from the
# caller's terminal and pipes (ctest waits for those), and records its pid.
# A signal meanwhile (Ctrl-C in the caller's terminal reaches this script
# too) takes effect once the pid is in the pid file, by which `stop` finds
# the process.
launch() {
  local out=$1 held=
  shift
  trap 'held=${held:-INT}' INT
  trap 'held=${held:-TERM}' TERM
  trap 'held=${held:-HUP}' HUP
  setsid "$@" </dev/null >>"$out" 2>&1 &
  launched_pid=$!
  echo "$launched_pid" >"$pid_file"
  trap - INT TERM HUP
  if [ -n "$held" ]; then
    kill -s "$held" "$$"
  fi
}

# Whether the peer's process has gone: the one this call started (which may
# not yet have become the peer's program), else the recorded one.
peer_gone() {
  if [ -n "$launched_pid" ]; then
    ! alive "$launched_pid"
  else
    [ -z "$(running_pid)" ]
  fi
}

# wait_until <seconds> <what> <command...>: polls the command every 0.5 s
# while the recorded process lives.
wait_until() {
  local limit=$1 what=$2
  shift 2
  local deadline=$((SECONDS + limit))
  while true; do
    if "$@" >/dev/null 2>&1; then
      return 0
    fi
    if peer_gone; then
      fail "the process exited before $what (see $log_file)"
    fi
    if [ $SECONDS -ge $deadline ]; then
      fail "no $what within $limit s (see $log_file)"
    fi
    sleep 0.5
  done
}

# stop_peer [pid]: ends the given process, else the recorded one.
stop_peer() {
  local pid=${1:-$(running_pid)}
  if [ -z "$pid" ] || ! alive "$pid"; then
    rm -f "$pid_file"
    say "not running"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  local deadline=$((SECONDS + 30))
  while alive "$pid" && [ $SECONDS -lt $deadline ]; do
    sleep 0.2
  done
  if alive "$pid"; then
    say "did not stop within 30 s after SIGTERM, sending SIGKILL"
    kill -KILL "$pid" 2>/dev/null || true
    deadline=$((SECONDS + 10))
    while alive "$pid" && [ $SECONDS -lt $deadline ]; do
      sleep 0.2
    done
  fi
  if alive "$pid"; then
    echo "peer $peer: ERROR: process $pid is still alive after SIGKILL" >&2
    exit 1
  fi
  rm -f "$pid_file"
  say "stopped (pid $pid)"
}

# ---------------------------------------------------------------- Redis

redis_ping() {
  local out
  out=$(REDISCLI_AUTH=${redis_password:-} timeout 5 redis-cli --no-auth-warning -h 127.0.0.1 -p "$port" ping 2>/dev/null) || return 1
  [ "$out" = PONG ]
}

start_redis() {
  need redis-server
  need redis-cli
  [ ${#ports[@]} -eq 1 ] || usage
  port=${ports[0]}
  redis_password=
  if [ "$peer" = redis_auth ]; then
    redis_password=${KELVANE_TEST_REDIS_PASSWORD:?peer redis_auth: KELVANE_TEST_REDIS_PASSWORD is not set}
  fi
  if [ -n "$(running_pid)" ] && redis_ping; then
    say "already running on 127.0.0.1:$port (pid $(running_pid)), reused"
    return 0
  fi
  stop_peer >/dev/null
  check_ports_free "$port"

  # The configuration (with the password) lies in a file only root can read,
  # so the password does not appear on a command line.
  local conf=$dir/redis.conf
  (
    umask 077
    {
      echo "port $port"
      echo "bind 127.0.0.1"
      echo 'save ""'
      echo "appendonly no"
      echo "dir $dir"
      echo "daemonize no"
      echo "logfile \"\""
      if [ -n "$redis_password" ]; then
        printf 'requirepass "%s"\n' "$(printf '%s' "$redis_password" | sed 's/[\\"]/\\&/g')"
      fi
    } >"$conf"
  )
  : >"$log_file"
  launch "$log_file" redis-server "$conf"
  wait_until 30 "answer to PING on 127.0.0.1:$port" redis_ping
  say "running on 127.0.0.1:$port (pid $(running_pid))"
}

# ---------------------------------------------------------------- MariaDB

mariadb_root() {
  timeout 30 mariadb --no-defaults --protocol=socket -S "$dir/sock" -uroot "$@"
}

mariadb_ping() {
  mariadb_root -N -e 'SELECT 1' >/dev/null 2>&1
}

# The test user over TCP, with its password in a client file only root can read.
mariadb_user_ping() {
  timeout 30 mariadb --defaults-file="$dir/client.cnf" -N -e 'SELECT 1' >/dev/null 2>&1
}

sql_string() { printf '%s' "$1" | sed "s/\\\\/\\\\\\\\/g; s/'/''/g"; }
sql_name() { printf '%s' "$1" | sed 's/`/``/g'; }

start_mariadb() {
  need mariadbd
  need mariadb-install-db
  need mariadb
  [ ${#ports[@]} -eq 1 ] || usage
  port=${ports[0]}
  local database=${KELVANE_TEST_MARIADB_DATABASE:?peer mariadb: KELVANE_TEST_MARIADB_DATABASE is not set}
  local user=${KELVANE_TEST_MARIADB_USER:?peer mariadb: KELVANE_TEST_MARIADB_USER is not set}
  local password=${KELVANE_TEST_MARIADB_PASSWORD:?peer mariadb: KELVANE_TEST_MARIADB_PASSWORD is not set}
  local sock=$dir/sock
  # A Unix socket path has at most 107 bytes.
  if [ ${#sock} -gt 100 ]; then
    echo "peer $peer: ERROR: the socket path $sock is too long for a Unix socket; use a shorter build directory" >&2
    exit 1
  fi

  (
    umask 077
    printf '[client]\nhost=127.0.0.1\nport=%s\nprotocol=tcp\nuser=%s\npassword="%s"\ndatabase=%s\n' \
      "$port" "$user" "$(printf '%s' "$password" | sed 's/[\\"]/\\&/g')" "$database" >"$dir/client.cnf"
  )

  local fresh_database=0
  if [ -n "$(running_pid)" ] && mariadb_ping; then
    say "already running on 127.0.0.1:$port (pid $(running_pid)), reused"
  else
    [ "${KELVANE_PEER_KEEP_DATABASE:-0}" = 1 ] || fresh_database=1
    stop_peer >/dev/null
    check_ports_free "$port"
    : >"$log_file"
    if [ ! -d "$dir/data/mysql" ]; then
      say "creating the data directory $dir/data"
      rm -rf "$dir/data" "$dir/data.new"
      if ! timeout 300 mariadb-install-db --no-defaults --datadir="$dir/data.new" --user=root \
        --auth-root-authentication-method=normal >>"$log_file" 2>&1; then
        fail "mariadb-install-db failed"
      fi
      mv "$dir/data.new" "$dir/data"
    fi
    rm -f "$sock"
    launch "$log_file" mariadbd --no-defaults --datadir="$dir/data" --socket="$sock" --port="$port" \
      --bind-address=127.0.0.1 --user=root --skip-log-bin --skip-name-resolve \
      --pid-file="$dir/mariadbd.pid" --innodb-buffer-pool-size=64M
    wait_until 60 "connection on $sock" mariadb_ping
  fi

  local db user_s pass_s
  db=$(sql_name "$database")
  user_s=$(sql_string "$user")
  pass_s=$(sql_string "$password")
  local drop=
  [ "$fresh_database" = 0 ] || drop="DROP DATABASE IF EXISTS \`$db\`;"
  # Through standard input, so that the password stays off every command line.
  if ! mariadb_root <<SQL >>"$log_file" 2>&1
$drop
CREATE DATABASE IF NOT EXISTS \`$db\`;
CREATE USER IF NOT EXISTS '$user_s'@'127.0.0.1' IDENTIFIED BY '$pass_s';
ALTER USER '$user_s'@'127.0.0.1' IDENTIFIED BY '$pass_s';
CREATE USER IF NOT EXISTS '$user_s'@'localhost' IDENTIFIED BY '$pass_s';
ALTER USER '$user_s'@'localhost' IDENTIFIED BY '$pass_s';
GRANT ALL ON \`$db\`.* TO '$user_s'@'127.0.0.1';
GRANT ALL ON \`$db\`.* TO '$user_s'@'localhost';
FLUSH PRIVILEGES;
SQL
  then
    fail "could not create database '$database' and user '$user'"
  fi
  wait_until 30 "login of user '$user' over TCP on 127.0.0.1:$port" mariadb_user_ping
  say "running on 127.0.0.1:$port, socket $sock (pid $(running_pid)); database '$database', user '$user'"
}

# ---------------------------------------------------------------- Kafka

# The broker's jars, resolved once per machine by Maven from scripts/peers/kafka/pom.xml.
kafka_lib() {
  local pom=$script_dir/kafka/pom.xml version cache lib stamp
  version=$(sed -n 's:.*<kafka.version>\(.*\)</kafka.version>.*:\1:p' "$pom")
  [ -n "$version" ] || fail "no <kafka.version> in $pom"
  cache=${KELVANE_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/kelvane}/kafka-$version
  lib=$cache/lib
  stamp=$(sha256sum "$pom" | cut -d' ' -f1)
  if [ "$(cat "$lib/.complete" 2>/dev/null || true)" != "$stamp" ]; then
    need mvn
    mkdir -p "$cache"
    (
      # One resolver at a time per machine; fd 9 is not inherited by the broker.
      flock -w 900 9 || { echo "peer kafka: ERROR: timed out waiting for the lock $cache/.lock" >&2; exit 1; }
      if [ "$(cat "$lib/.complete" 2>/dev/null || true)" != "$stamp" ]; then
        echo "peer kafka: resolving the Kafka $version jars into $lib (Maven)" >&2
        rm -rf "$lib" "$cache/lib.new"
        if ! timeout 900 mvn -q -B -f "$pom" dependency:copy-dependencies -DincludeScope=runtime \
          -DoutputDirectory="$cache/lib.new" >"$cache/mvn.log" 2>&1; then
          echo "peer kafka: ERROR: Maven could not resolve the Kafka jars (see $cache/mvn.log)" >&2
          tail -n 40 "$cache/mvn.log" >&2 || true
          exit 1
        fi
        echo "$stamp" >"$cache/lib.new/.complete"
        mv "$cache/lib.new" "$lib"
      fi
    ) 9>"$cache/.lock" >&2
  fi
  echo "$lib"
}

kafka_ready() {
  local limit=$1
  local pid=${launched_pid:-$(running_pid)}
  timeout $((limit + 30)) "$PYTHON" "$script_dir/kafka_ready.py" "127.0.0.1:$port" "$limit" "$pid"
}

start_kafka() {
  need java
  [ -x "$PYTHON" ] || fail "$PYTHON is missing (run scripts/install-deps.sh)"
  [ ${#ports[@]} -eq 2 ] || usage
  port=${ports[0]}
  local controller_port=${ports[1]}
  if [ -n "$(running_pid)" ] && kafka_ready 10 >/dev/null 2>&1; then
    say "already running on 127.0.0.1:$port (pid $(running_pid)), reused"
    return 0
  fi
  stop_peer >/dev/null
  check_ports_free "$port" "$controller_port"

  local lib
  lib=$(kafka_lib) || exit 1
  local data=$dir/data conf=$dir/server.properties log4j=$dir/log4j2.xml
  cat >"$conf" <<EOF
# Single-node KRaft broker for kelvane's tests (written by scripts/peers/peer.sh).
process.roles=broker,controller
node.id=1
controller.quorum.bootstrap.servers=127.0.0.1:$controller_port
listeners=PLAINTEXT://127.0.0.1:$port,CONTROLLER://127.0.0.1:$controller_port
advertised.listeners=PLAINTEXT://127.0.0.1:$port
controller.listener.names=CONTROLLER
inter.broker.listener.name=PLAINTEXT
listener.security.protocol.map=CONTROLLER:PLAINTEXT,PLAINTEXT:PLAINTEXT
log.dirs=$data
num.partitions=1
default.replication.factor=1
auto.create.topics.enable=true
offsets.topic.replication.factor=1
offsets.topic.num.partitions=1
transaction.state.log.replication.factor=1
transaction.state.log.min.isr=1
transaction.state.log.num.partitions=1
share.coordinator.state.topic.replication.factor=1
share.coordinator.state.topic.min.isr=1
share.coordinator.state.topic.num.partitions=1
group.initial.rebalance.delay.ms=0
num.network.threads=2
num.io.threads=4
EOF
  cat >"$log4j" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<Configuration status="warn">
  <Appenders>
    <File name="file" fileName="\${sys:kelvane.log.file}" append="true">
      <PatternLayout pattern="[%d] %p %m (%c)%n"/>
    </File>
  </Appenders>
  <Loggers>
    <Logger name="kafka.request.logger" level="warn"/>
    <Logger name="org.apache.kafka.controller" level="info"/>
    <Root level="info"><AppenderRef ref="file"/></Root>
  </Loggers>
</Configuration>
EOF
  : >"$log_file"
  local java_opts=(-Djava.awt.headless=true "-Dlog4j2.configurationFile=$log4j")

  # A fresh log directory: the quorum's stored endpoints follow the ports.
  rm -rf "$data"
  local cluster_id
  cluster_id=$(timeout 120 java "${java_opts[@]}" "-Dkelvane.log.file=$dir/storage-tool.log" \
    -cp "$lib/*" kafka.tools.StorageTool random-uuid 2>>"$log_file" | tail -n 1) ||
    fail "kafka.tools.StorageTool random-uuid failed"
  [ -n "$cluster_id" ] || fail "kafka.tools.StorageTool random-uuid printed no id"
  if ! timeout 120 java "${java_opts[@]}" "-Dkelvane.log.file=$dir/storage-tool.log" \
    -cp "$lib/*" kafka.tools.StorageTool format --standalone -t "$cluster_id" -c "$conf" >>"$log_file" 2>&1; then
    fail "kafka.tools.StorageTool format failed"
  fi

  launch "$dir/kafka.out" java -Xms512m -Xmx1g -XX:+UseG1GC "${java_opts[@]}" "-Dkelvane.log.file=$log_file" \
    -cp "$lib/*" kafka.Kafka "$conf"
  if ! kafka_ready 120 >>"$dir/kafka.out" 2>&1; then
    show_log "$dir/kafka.out"
    if peer_gone; then
      fail "the broker exited before it answered on 127.0.0.1:$port (see $log_file)"
    fi
    fail "the broker on 127.0.0.1:$port gave no metadata within 120 s (see $log_file)"
  fi
  say "running on 127.0.0.1:$port, controller 127.0.0.1:$controller_port (pid $(running_pid))"
}

case "$action" in
  start)
    case "$peer" in
      redis|redis_auth) start_redis ;;
      mariadb) start_mariadb ;;
      kafka) start_kafka ;;
    esac
    ;;
  stop)
    stop_peer
    ;;
  *) usage ;;
esac
