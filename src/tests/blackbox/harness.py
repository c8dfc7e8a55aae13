"""Helpers of the black-box tests: they run the real kelvane binary and watch
what it writes to syslog, to its ZeroMQ debug socket and to its own output.

The fixtures in conftest.py wrap these classes; tests may also import this
module directly (``from harness import free_port``).
"""
import ctypes
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, List, Optional, Sequence, Union

SOURCE_DIR = Path(os.environ.get("KELVANE_SOURCE_DIR") or Path(__file__).resolve().parents[3])
sys.path.insert(0, str(SOURCE_DIR / "scripts" / "peers"))

# The site server's stand-in, shared with the fault tests and the benchmark.
from peer_helpers import SiteServer  # noqa: E402,F401

DEV_LOG = "/dev/log"


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _describe(items: Sequence[object], limit: int = 40) -> str:
    shown = [repr(item) for item in items[-limit:]]
    more = f"  ... {len(items) - limit} earlier ones not shown\n" if len(items) > limit else ""
    return more + "".join(f"  {line}\n" for line in shown) if shown else "  (nothing)\n"


class _Collector:
    """Items appended by a reader thread, with waits for an item that matches."""

    what = "item"

    def __init__(self):
        self._items: list = []
        # Items taken off the front of the list so far, so that a wait keeps
        # its place by absolute number.
        self._dropped = 0
        self._changed = threading.Condition()

    def _add(self, item) -> None:
        with self._changed:
            self._items.append(item)
            self._changed.notify_all()

    @property
    def items(self) -> list:
        with self._changed:
            return list(self._items)

    def clear(self) -> None:
        with self._changed:
            self._dropped += len(self._items)
            self._items.clear()

    def wait_until(self, predicate: Callable[[object], bool], timeout: float = 10.0,
                   description: str = "a matching item", start: int = 0):
        """The first item (from index ``start``) for which ``predicate`` holds,
        waiting up to ``timeout`` seconds; fails the test with everything
        received when none comes."""
        deadline = time.monotonic() + timeout
        # Every item is looked at once: rescanning all of them on each new one
        # holds the lock so long under a flood of messages that the reader
        # thread falls behind and the program's sends back up.
        next_item = start
        with self._changed:
            next_item += self._dropped
            while True:
                index = max(next_item - self._dropped, 0)
                while index < len(self._items):
                    item = self._items[index]
                    index += 1
                    if predicate(item):
                        return item
                next_item = index + self._dropped
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(
                        f"no {self.what} with {description} within {timeout:g} s; received:\n"
                        + _describe(self._items))
                self._changed.wait(remaining)

    def assert_none(self, predicate: Callable[[object], bool], within: float = 0.0,
                    description: str = "a matching item") -> None:
        """Fails when an item for which ``predicate`` holds came, or comes
        within ``within`` seconds."""
        deadline = time.monotonic() + within
        with self._changed:
            while True:
                found = [item for item in self._items if predicate(item)]
                if found:
                    raise AssertionError(f"unexpected {self.what} with {description}:\n"
                                         + _describe(found))
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return
                self._changed.wait(remaining)


# ------------------------------------------------------------------ syslog

# "<pri>Mon DD HH:MM:SS ident: text", or "ident[pid]: text" with LOG_PID.
_SYSLOG_RECORD = re.compile(
    r"<(?P<pri>\d{1,3})>(?P<time>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) "
    r"(?P<ident>[^:\[]*?)(?:\[(?P<pid>\d+)\])?: (?P<text>.*)", re.DOTALL)

# Syslog priorities (the level part of <pri>).
EMERG, ALERT, CRIT, ERR, WARNING, NOTICE, INFO, DEBUG = range(8)


@dataclass(frozen=True)
class SyslogRecord:
    priority: int          # level: 3 error, 4 warning, 6 info, 7 debug
    facility: int          # 1 is "user"
    ident: str
    pid: Optional[int]
    text: str
    raw: str

    @staticmethod
    def parse(raw: str) -> "SyslogRecord":
        raw = raw.rstrip("\n\0")
        match = _SYSLOG_RECORD.fullmatch(raw)
        if not match:
            # Kept whole, so that a test still sees what arrived.
            return SyslogRecord(-1, -1, "", None, raw, raw)
        pri = int(match["pri"])
        pid = int(match["pid"]) if match["pid"] else None
        return SyslogRecord(pri & 7, pri >> 3, match["ident"], pid, match["text"], raw)


# ------------------------------------------------------------------ a /dev of our own

_CLONE_NEWNS = 0x00020000
_private_dev: Optional[Path] = None


def _run_mount(*args: str) -> None:
    result = subprocess.run(["mount", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise OSError(f"mount {' '.join(args)}: {result.stdout.decode(errors='replace').strip()}")


def _dev_submounts() -> List[str]:
    """The mount points directly below /dev (/dev/shm, /dev/pts, ...)."""
    found = []
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            point = line.split()[4]
            if point.startswith("/dev/") and "/" not in point[len("/dev/"):] \
                    and point not in found:
                found.append(point)
    return found


def isolate_dev_log() -> None:
    """Moves this process into a mount namespace of its own in which /dev is
    an overlay over the machine's /dev, so that the /dev/log a SyslogCollector
    binds is seen by this process and the programs it starts only: another
    kelvane running on the machine at the same time keeps logging wherever it
    did, and no record of it lands in a test. Nothing changes outside: the
    overlay's upper layer lives on a tmpfs mounted in this namespace only, and
    the namespace ends with the process. Must be called while the process has
    one thread; needs root."""
    global _private_dev
    if _private_dev is not None:
        return
    if os.geteuid() != 0:
        raise PermissionError("the black-box tests must run as root: they receive the program's "
                              "syslog records on a /dev/log of their own, in a mount namespace")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNS) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"cannot enter a mount namespace of its own: {os.strerror(error)}")
    # Mounts made from here on must not propagate back to the machine's namespace.
    _run_mount("--make-rprivate", "/")
    work = Path(tempfile.mkdtemp(prefix="kelvane-dev-"))
    _run_mount("-t", "tmpfs", "-o", "mode=700", "tmpfs", str(work))
    for name in ("upper", "work", "kept"):
        (work / name).mkdir()
    # The overlay hides what is mounted below /dev: carry those mounts over.
    kept = []
    for index, point in enumerate(_dev_submounts()):
        holder = work / "kept" / str(index)
        holder.mkdir()
        _run_mount("--rbind", point, str(holder))
        kept.append((holder, point))
    _run_mount("-t", "overlay", "overlay", "-o",
               f"lowerdir=/dev,upperdir={work / 'upper'},workdir={work / 'work'}", "/dev")
    for holder, point in kept:
        _run_mount("--move", str(holder), point)
    _private_dev = work


def release_dev_log() -> None:
    """Removes the tmpfs's mount point (an empty directory under /tmp, the
    one trace of isolate_dev_log() outside the namespace)."""
    global _private_dev
    if _private_dev is None:
        return
    subprocess.run(["umount", "-l", "/dev"], stderr=subprocess.DEVNULL)
    subprocess.run(["umount", "-l", str(_private_dev)], stderr=subprocess.DEVNULL)
    try:
        _private_dev.rmdir()
    except OSError:
        pass
    _private_dev = None


class SyslogCollector(_Collector):
    """Receives the datagrams sent to /dev/log while it is open.

    Binds the /dev/log of the private /dev that isolate_dev_log() set up; it
    refuses to run without one, since binding the machine's /dev/log would
    take the records of every program on the machine (and from a syslog
    daemon). Whatever the machine has at /dev/log stays where it is.
    """

    what = "syslog record"

    def __init__(self, path: str = DEV_LOG):
        super().__init__()
        self.path = path
        self._stop = threading.Event()
        self._socket: Optional[socket.socket] = None
        self._thread: Optional[threading.Thread] = None

    def open(self) -> "SyslogCollector":
        if _private_dev is None:
            raise RuntimeError(f"{self.path} is the machine's: call isolate_dev_log() first")
        # In the overlay this hides the machine's entry (a symlink, a daemon's
        # socket) without touching it.
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        try:
            self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * 1024 * 1024)
            self._socket.bind(self.path)
            os.chmod(self.path, 0o666)
            self._socket.settimeout(0.1)
        except BaseException:
            self.close()
            raise
        self._thread = threading.Thread(target=self._read, name="syslog reader", daemon=True)
        self._thread.start()
        return self

    def _read(self) -> None:
        while not self._stop.is_set():
            try:
                data = self._socket.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self._add(SyslogRecord.parse(data.decode("utf-8", errors="replace")))

    def close(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)
            self._thread = None
        if self._socket is not None:
            self._socket.close()
            self._socket = None
            try:
                os.unlink(self.path)
            except FileNotFoundError:
                pass

    def __enter__(self) -> "SyslogCollector":
        return self.open()

    def __exit__(self, *exc) -> None:
        self.close()

    @property
    def records(self) -> List[SyslogRecord]:
        return self.items

    def texts(self) -> List[str]:
        return [record.text for record in self.items]

    def wait_for(self, text: str, timeout: float = 10.0, priority: Optional[int] = None,
                 start: int = 0) -> SyslogRecord:
        """The first record whose text contains ``text`` (and that has the
        given priority, if one is given)."""
        description = repr(text) + (f" at priority {priority}" if priority is not None else "")
        return self.wait_until(
            lambda record: text in record.text and (priority is None or record.priority == priority),
            timeout, description, start)

    def wait_for_match(self, pattern: str, timeout: float = 10.0, priority: Optional[int] = None,
                       start: int = 0) -> SyslogRecord:
        """The first record whose text matches the regular expression ``pattern``."""
        regex = re.compile(pattern)
        return self.wait_until(
            lambda record: regex.search(record.text) is not None
            and (priority is None or record.priority == priority),
            timeout, f"text matching {pattern!r}", start)


# ------------------------------------------------------------------ debug socket

class DebugSocket(_Collector):
    """A ZeroMQ PULL socket bound on 127.0.0.1 that collects the program's
    debug messages (text) in a thread of its own."""

    what = "debug message"

    def __init__(self):
        super().__init__()
        self.port: Optional[int] = None
        self._ready = threading.Event()
        self._stop = threading.Event()
        self._error: Optional[BaseException] = None
        self._thread: Optional[threading.Thread] = None

    @property
    def endpoint(self) -> str:
        """What the program's `system.debug_port` names to reach this socket."""
        return f"tcp://127.0.0.1:{self.port}"

    def open(self) -> "DebugSocket":
        self._thread = threading.Thread(target=self._run, name="debug socket reader", daemon=True)
        self._thread.start()
        if not self._ready.wait(10) or self._error is not None:
            self.close()
            raise RuntimeError(f"cannot bind the debug socket: {self._error}")
        return self

    def _run(self) -> None:
        # The socket lives and dies in this thread: ZeroMQ sockets are not thread-safe.
        import zmq
        context = zmq.Context()
        sock = context.socket(zmq.PULL)
        try:
            sock.setsockopt(zmq.LINGER, 0)
            # No limit on what waits here: libzmq's own thread takes every
            # record off the connection however slowly this thread reads, so
            # that the program never drops a record because the test lags.
            sock.setsockopt(zmq.RCVHWM, 0)
            self.port = sock.bind_to_random_port("tcp://127.0.0.1")
        except BaseException as error:  # reported by open()
            self._error = error
            sock.close()
            context.term()
            self._ready.set()
            return
        self._ready.set()
        poller = zmq.Poller()
        poller.register(sock, zmq.POLLIN)
        try:
            while not self._stop.is_set():
                if poller.poll(100):
                    while True:
                        try:
                            frame = sock.recv(zmq.NOBLOCK)
                        except zmq.Again:
                            break
                        self._add(frame.decode("utf-8", errors="replace"))
        finally:
            sock.close()
            context.term()

    def close(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)
            self._thread = None

    def __enter__(self) -> "DebugSocket":
        return self.open()

    def __exit__(self, *exc) -> None:
        self.close()

    @property
    def messages(self) -> List[str]:
        return self.items

    def wait_for(self, text: str, timeout: float = 10.0, start: int = 0) -> str:
        """The first message that contains ``text``."""
        return self.wait_until(lambda message: text in message, timeout, repr(text), start)

    def wait_for_match(self, pattern: str, timeout: float = 10.0, start: int = 0) -> str:
        regex = re.compile(pattern)
        return self.wait_until(lambda message: regex.search(message) is not None, timeout,
                               f"text matching {pattern!r}", start)


# ------------------------------------------------------------------ the binary

class _Stream(_Collector):
    what = "output line"

    def __init__(self, name: str, pipe):
        super().__init__()
        self.name = name
        self._thread = threading.Thread(target=self._read, args=(pipe,), name=f"{name} reader",
                                        daemon=True)
        self._thread.start()

    def _read(self, pipe) -> None:
        with pipe:
            for line in iter(pipe.readline, b""):
                self._add(line.decode("utf-8", errors="replace").rstrip("\n"))

    def join(self, timeout: float) -> None:
        self._thread.join(timeout)

    @property
    def text(self) -> str:
        return "".join(line + "\n" for line in self.items)


class KelvaneProcess:
    """A running kelvane binary with its standard output and error captured."""

    def __init__(self, binary: str, config_path: Optional[Path], args: Sequence[str],
                 env: Optional[dict], cwd: Optional[Path]):
        self.config_path = config_path
        self.command = [binary] + (["-c", str(config_path)] if config_path is not None else []) \
            + [str(arg) for arg in args]
        self.proc = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, cwd=cwd)
        self._stdout = _Stream("stdout", self.proc.stdout)
        self._stderr = _Stream("stderr", self.proc.stderr)

    @property
    def pid(self) -> int:
        return self.proc.pid

    @property
    def returncode(self) -> Optional[int]:
        return self.proc.poll()

    def running(self) -> bool:
        return self.proc.poll() is None

    @property
    def stdout(self) -> str:
        return self._stdout.text

    @property
    def stderr(self) -> str:
        return self._stderr.text

    def wait_for_stdout(self, text: str, timeout: float = 10.0) -> str:
        return self._stdout.wait_until(lambda line: text in line, timeout, repr(text))

    def wait_for_stderr(self, text: str, timeout: float = 10.0) -> str:
        return self._stderr.wait_until(lambda line: text in line, timeout, repr(text))

    def send_signal(self, sig: int = signal.SIGTERM) -> None:
        if self.running():
            self.proc.send_signal(sig)

    def wait(self, timeout: float = 30.0) -> int:
        """The exit status, waiting up to ``timeout`` seconds; fails the test
        with the program's output when it is still running then."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"kelvane (pid {self.pid}) still runs after {timeout:g} s\n"
                                 + self.describe()) from None
        self._stdout.join(5)
        self._stderr.join(5)
        return code

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 30.0) -> int:
        """Sends ``sig`` and waits for the exit status."""
        self.send_signal(sig)
        return self.wait(timeout)

    def kill(self) -> None:
        """Ends the process whatever state it is in: SIGTERM, SIGKILL after 10 s."""
        if self.running():
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self._stdout.join(5)
        self._stderr.join(5)

    def describe(self) -> str:
        return (f"command: {' '.join(self.command)}\nexit status: {self.returncode}\n"
                f"---- stdout ----\n{self.stdout}---- stderr ----\n{self.stderr}---- end ----")


ConfigArg = Union[None, dict, str, os.PathLike]


def write_config(config: ConfigArg, directory: Path, name: str = "kelvane.json") -> Optional[Path]:
    """The path of the configuration file: a dict is written as JSON into
    ``directory``, a path is taken as it is, None means no file."""
    if config is None:
        return None
    if isinstance(config, dict):
        path = Path(directory) / name
        path.write_text(json.dumps(config, indent=2))
        return path
    return Path(config)


def peer_settings() -> dict:
    """Where the test peers of this build tree listen (from ctest's environment)."""
    env = os.environ
    return {
        "redis_port": int(env.get("KELVANE_TEST_REDIS_PORT", "0")),
        "redis_auth_port": int(env.get("KELVANE_TEST_REDIS_AUTH_PORT", "0")),
        "redis_password": env.get("KELVANE_TEST_REDIS_PASSWORD", ""),
        "mariadb_port": int(env.get("KELVANE_TEST_MARIADB_PORT", "0")),
        "mariadb_socket": env.get("KELVANE_TEST_MARIADB_SOCKET", ""),
        "mariadb_user": env.get("KELVANE_TEST_MARIADB_USER", ""),
        "mariadb_password": env.get("KELVANE_TEST_MARIADB_PASSWORD", ""),
        "mariadb_database": env.get("KELVANE_TEST_MARIADB_DATABASE", ""),
        "kafka_bootstrap": env.get("KELVANE_TEST_KAFKA_BOOTSTRAP", ""),
        "closed_port": int(env.get("KELVANE_TEST_CLOSED_PORT", "0")),
    }
