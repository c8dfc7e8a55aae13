"""Start-up and shutdown of the real binary: command line, configuration file,
pid file, log output (syslog and the debug socket) and the stop on signals."""
import copy
import os
import re
import signal
import time

import pytest

from harness import ERR, INFO

DATE = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}"


def base_config(tmp_path, debug_endpoint="tcp://127.0.0.1:1"):
    """A complete configuration whose peers are never reached before the main
    loop runs."""
    return {
        "system": {"pidfile": str(tmp_path / "kelvane.pid"), "debug_port": debug_endpoint,
                   "local_debug": False, "max_storage_size": 1000},
        "data_types": {"positions": {"enable": False, "kafka_topic": "positions"},
                       "events": {"enable": False, "kafka_topic": "events"}},
        "zmq_message_bus": {"output_port": "tcp://127.0.0.1:1"},
        "server": {"url": "http://127.0.0.1:1", "timeout": 5},
        "db": {"host": "127.0.0.1", "user": "u", "password": "db-secret-pw", "database": "d", "port": 3306},
        "monitoring": {"active": False, "period_s": 60},
        "redis": {"host": "127.0.0.1", "port": 1, "password": "redis-secret-pw"},
        "kafka_broker": {"bootstrap.servers": "127.0.0.1:1"},
    }


def without(config, path):
    config = copy.deepcopy(config)
    *parents, last = path.split(".")
    node = config
    for key in parents:
        node = node[key]
    del node[last]
    return config


def with_value(config, path, value):
    config = copy.deepcopy(config)
    *parents, last = path.split(".")
    node = config
    for key in parents:
        node = node[key]
    node[last] = value
    return config


def wait_for_file_text(path, text, timeout=10.0):
    deadline = time.monotonic() + timeout
    while path.read_text() != text:
        assert time.monotonic() < deadline, f"{path} holds {path.read_text()!r}, not {text!r}"
        time.sleep(0.05)


def wait_for_signal_handlers(pid, timeout=10.0):
    """Waits until the process catches SIGINT and SIGTERM: a stop request sent
    before that ends it with the default action instead."""
    wanted = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
    deadline = time.monotonic() + timeout
    while True:
        with open(f"/proc/{pid}/status") as status:
            caught = next(int(line.split()[1], 16) for line in status if line.startswith("SigCgt:"))
        if caught & wanted == wanted:
            return
        assert time.monotonic() < deadline, "kelvane does not catch SIGINT and SIGTERM"
        time.sleep(0.05)


def assert_failed_start(process, syslog, message):
    """The start-up ended with status 1 and one error record with the message,
    and said why on standard error too, once (there may be no syslog daemon to
    read the record)."""
    assert process.wait() == 1, process.describe()
    record = syslog.wait_for(message, priority=ERR)
    syslog.wait_for("Starting kelvane", priority=INFO)
    assert process.stderr.count(message) == 1, process.describe()
    assert f"kelvane: {record.text}\n" in process.stderr, process.describe()
    return record


@pytest.mark.parametrize("args, message", [
    ((), "The configuration file is not defined! Usage: {bin} -c config_file"),
    (("-x",), "Usage: {bin} -c config_file"),
    (("-c",), "Usage: {bin} -c config_file"),
])
def test_command_line_errors(run_kelvane, syslog, kelvane_bin, args, message):
    process = run_kelvane(None, args=args)
    record = assert_failed_start(process, syslog, message.format(bin=kelvane_bin))
    # The text carries the place it was raised, below the source root.
    assert re.match(r"^/\S+\.cpp:\d+ ", record.text), record.text


@pytest.mark.parametrize("name, reason", [
    ("missing.json", "No such file or directory"),
    (".", "Is a directory"),
])
def test_unreadable_configuration_names_the_file_and_the_reason(run_kelvane, syslog, tmp_path, name, reason):
    path = tmp_path / name
    assert_failed_start(run_kelvane(str(path)), syslog, f"Cannot read the configuration file {path}: {reason}")


def test_not_json_is_a_parse_error(run_kelvane, syslog, tmp_path):
    path = tmp_path / "broken.json"
    path.write_text("{ this is not json")
    assert_failed_start(run_kelvane(str(path)), syslog, "Cannot parse json: ")


@pytest.mark.parametrize("change, message", [
    (lambda c: without(c, "system.pidfile"), "Config file is invalid: "),
    (lambda c: with_value(c, "redis.port", "6379"), "Config file is invalid: "),
    (lambda c: with_value(c, "db.port", -1), "Config file is invalid: 'db.port' must be a positive number"),
    (lambda c: with_value(c, "kafka_broker", ["x"]), "Config file is invalid: kafka_broker should be an object"),
    (lambda c: without(c, "kafka_broker"), "Config file is invalid: kafka_broker should be an object"),
    (lambda c: with_value(c, "kafka_broker", {"acks": 1}),
     "Config file is invalid: kafka_broker.acks should be a string"),
    (lambda c: with_value(with_value(c, "monitoring.active", True), "monitoring.period_s", 0),
     "Config file is invalid: 'monitoring.period_s'"),
    (lambda c: with_value(c, "system.max_storage_size", -5), "Config file is invalid: 'system.max_storage_size'"),
    (lambda c: with_value(c, "system.max_record_delay_ms", -1),
     "Config file is invalid: 'system.max_record_delay_ms' must not be negative"),
    # Kafka settings that the client refuses end start-up with its own text.
    (lambda c: with_value(c, "kafka_broker", {"bootstrap.servers": "127.0.0.1:1", "no.such.property": "1"}),
     'Config file is invalid: kafka_broker: No such configuration property: "no.such.property"'),
    (lambda c: with_value(c, "kafka_broker", {"bootstrap.servers": "127.0.0.1:1", "compression.codec": "banana"}),
     'Config file is invalid: kafka_broker: Invalid value "banana" for configuration property "compression.codec"'),
    (lambda c: with_value(c, "kafka_broker", {"bootstrap.servers": "127.0.0.1:1",
                                             "delivery.report.only.error": "true"}),
     'Config file is invalid: kafka_broker: Configuration property "delivery.report.only.error" must not be true'),
    (lambda c: with_value(c, "kafka_broker", {"bootstrap.servers": "127.0.0.1:1", "enable.idempotence": "true",
                                             "acks": "1"}),
     "Config file is invalid: kafka_broker: `acks` must be set to `all` when `enable.idempotence` is true"),
    (lambda c: with_value(c, "kafka_broker", {"bootstrap.servers": "127.0.0.1:1", "security.protocol": "ssl",
                                             "ssl.ca.location": "/no/such/dir/ca.pem"}),
     "Config file is invalid: kafka_broker: ssl.ca.location failed: "),
])
def test_configuration_errors(run_kelvane, syslog, tmp_path, change, message):
    process = run_kelvane(change(base_config(tmp_path)))
    record = assert_failed_start(process, syslog, message)
    # Nothing of the file's secrets reaches the log.
    for text in syslog.texts():
        assert "secret-pw" not in text
    assert record.ident == "kelvane"


def test_missing_keys_are_reported_together(run_kelvane, syslog, tmp_path):
    config = without(without(base_config(tmp_path), "server.url"), "redis.host")
    assert_failed_start(run_kelvane(config), syslog, "Config file is invalid: ")
    text = "\n".join(syslog.texts())
    assert "server.url" in text and "redis.host" in text, text


def test_runs_until_sigterm_and_logs_to_the_debug_socket(run_kelvane, syslog, debug_socket, tmp_path):
    config = base_config(tmp_path, debug_socket.endpoint)
    process = run_kelvane(config)
    connected = debug_socket.wait_for("Connected to socket")
    assert re.fullmatch(r"&kelvane:main " + DATE + r" Connected to socket", connected), connected
    # A debug record reaches the socket, not syslog, in normal mode.
    syslog.assert_none(lambda r: "Connected to socket" in r.text, within=0.5)
    pid_file = tmp_path / "kelvane.pid"
    wait_for_file_text(pid_file, str(process.pid))
    wait_for_signal_handlers(process.pid)

    assert process.stop(signal.SIGTERM) == 0, process.describe()
    record = syslog.wait_for("exit", priority=INFO)
    assert re.fullmatch(r"/src/main\.cpp:\d+ exit", record.text), record.text
    message = debug_socket.wait_for(" exit")
    assert re.fullmatch(r"&kelvane:main " + DATE + r" /src/main\.cpp:\d+ exit", message), message
    # The pid file stays in place.
    assert pid_file.read_text() == str(process.pid)


def test_sigint_stops_too_and_debug_mode_copies_records(run_kelvane, syslog, debug_socket, tmp_path):
    config = with_value(base_config(tmp_path, debug_socket.endpoint), "system.local_debug", True)
    process = run_kelvane(config)
    debug_socket.wait_for("Connected to socket")
    wait_for_signal_handlers(process.pid)
    assert process.stop(signal.SIGINT) == 0, process.describe()
    # Debug mode: syslog lines carry the date, and standard error has a copy.
    record = syslog.wait_for("exit", priority=INFO)
    assert re.fullmatch(DATE + r" /src/main\.cpp:\d+ exit", record.text), record.text
    assert "exit" in process.stderr, process.describe()


@pytest.mark.parametrize("local_debug", [False, True])
def test_pid_file_of_a_running_process_refuses_start(run_kelvane, syslog, tmp_path, local_debug):
    # In debug mode syslog itself copies the record to standard error.
    config = with_value(base_config(tmp_path), "system.local_debug", local_debug)
    pid_file = tmp_path / "kelvane.pid"
    pid_file.write_text(str(os.getpid()))
    assert_failed_start(run_kelvane(config), syslog,
                        f"Process is running (pid {os.getpid()}, pid file {pid_file})")
    assert pid_file.read_text() == str(os.getpid())


@pytest.mark.parametrize("content", ["", "not a number", "0", "-1", "STALE"])
def test_stale_or_empty_pid_file_is_overwritten(run_kelvane, syslog, tmp_path, content):
    if content == "STALE":
        # The id of a process that has ended.
        child = os.fork()
        if child == 0:
            os._exit(0)
        os.waitpid(child, 0)
        content = str(child)
    config = base_config(tmp_path)
    (tmp_path / "kelvane.pid").write_text(content)
    process = run_kelvane(config)
    wait_for_file_text(tmp_path / "kelvane.pid", str(process.pid))
    wait_for_signal_handlers(process.pid)
    assert process.stop() == 0, process.describe()


def test_pid_file_that_cannot_be_written(run_kelvane, syslog, tmp_path):
    pid_file = tmp_path / "no-such-dir" / "k.pid"
    config = with_value(base_config(tmp_path), "system.pidfile", str(pid_file))
    assert_failed_start(run_kelvane(config), syslog, f"Error opening pid-file! {pid_file}: No such file or directory")
