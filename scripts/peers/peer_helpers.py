"""The peers of a kelvane run, for the Python that starts them: the black-box
tests, the fault tests, the end-to-end benchmark and the local run's site
server. Imported by path:

    sys.path.insert(0, "<repository>/scripts/peers")
    from peer_helpers import Peers, SiteServer

    Peers       Redis, MariaDB and a single-node Kafka broker on 127.0.0.1,
                started and stopped through peer.sh
    SiteServer  the site server's two lists, served on 127.0.0.1 from a thread
"""
import json
import os
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Callable, List, Optional, Sequence, Union

PEER_SCRIPT = Path(__file__).resolve().parent / "peer.sh"


class PeerError(RuntimeError):
    """peer.sh failed; the message holds its command and output."""


class Peers:
    """Redis, MariaDB and a Kafka broker (KRaft, one node) on 127.0.0.1, each
    in <directory>/<peer> (peer.sh's data, log and pid file). MariaDB has the
    database, user and password given here. ``started`` lists the peers this
    object started, in order.

    Every call of peer.sh waits for it (up to 900 s: the broker's first start
    may fetch its jars) and raises PeerError with its output when it fails or
    does not end; with ``verbose`` the output is printed as well."""

    def __init__(self, directory, redis_port: int, mariadb_port: int, kafka_port: int,
                 kafka_controller_port: int, database: str, db_user: str, db_password: str,
                 verbose: bool = False):
        self.dir = Path(directory)
        self.redis_port = redis_port
        self.mariadb_port = mariadb_port
        self.kafka_port = kafka_port
        self.kafka_controller_port = kafka_controller_port
        self.bootstrap = f"127.0.0.1:{kafka_port}"
        self.database = database
        self.db_user = db_user
        self.db_password = db_password
        self.verbose = verbose
        self.started: List[str] = []

    @property
    def mariadb_socket(self) -> Path:
        """MariaDB's Unix socket, where its root user logs in without a password."""
        return self.dir / "mariadb" / "sock"

    def _ports(self, peer: str) -> List[int]:
        return {"redis": [self.redis_port], "mariadb": [self.mariadb_port],
                "kafka": [self.kafka_port, self.kafka_controller_port]}[peer]

    def _run(self, action: str, peer: str, keep_database: bool = False) -> None:
        command = ["bash", str(PEER_SCRIPT), action, peer, str(self.dir / peer)]
        if action == "start":
            command += [str(port) for port in self._ports(peer)]
        env = dict(os.environ, KELVANE_TEST_MARIADB_DATABASE=self.database,
                   KELVANE_TEST_MARIADB_USER=self.db_user, KELVANE_TEST_MARIADB_PASSWORD=self.db_password)
        if keep_database:
            env["KELVANE_PEER_KEEP_DATABASE"] = "1"
        try:
            done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=900)
        except subprocess.TimeoutExpired as error:
            raise PeerError(f"{' '.join(command)} did not end within {error.timeout:g} s") from None
        output = done.stdout.decode(errors="replace")
        if self.verbose:
            print(output, end="", flush=True)
        if done.returncode != 0:
            raise PeerError(f"{' '.join(command)} failed:\n{output}")

    def start(self, peer: str, keep_database: bool = False) -> None:
        """Starts the peer (MariaDB's database made anew unless ``keep_database``)."""
        self._run("start", peer, keep_database)
        if peer not in self.started:
            self.started.append(peer)

    def stop(self, peer: str) -> None:
        self._run("stop", peer)

    def restart(self, peer: str) -> None:
        """Stops the peer and starts it again with MariaDB's database kept."""
        self.stop(peer)
        self.start(peer, keep_database=True)

    def pid(self, peer: str) -> int:
        return int((self.dir / peer / f"{peer}.pid").read_text().strip())

    def stop_all(self) -> None:
        """Stops every peer started here, the last one first; tries them all
        and raises the first failure afterwards."""
        errors = []
        for peer in reversed(self.started):
            try:
                self.stop(peer)
            except PeerError as error:
                errors.append(error)
        self.started.clear()
        if errors:
            raise errors[0]


# A list as it is, or a function that gives it at every request.
ListSource = Union[Sequence[dict], Callable[[], Sequence[dict]]]


class SiteServer:
    """The site server's two lists, served on 127.0.0.1 from a thread: the
    trackable objects at /api/private/track_obj/ and the sublocations at
    /api/private/sublocations/; any other path answers 404. ``requests``
    holds the paths asked for, in order.

    A list is given as it is, or as a function called at every request (to
    serve a file's current content, say). ``port`` 0 takes a free port; a
    port that is taken raises OSError. ``log``, when given, receives a line
    per request."""

    TRACKABLES_PATH = "/api/private/track_obj/"
    SUBLOCATIONS_PATH = "/api/private/sublocations/"

    def __init__(self, trackables: ListSource, sublocations: ListSource, port: int = 0,
                 host: str = "127.0.0.1", log: Optional[Callable[[str], None]] = None):
        self.requests: List[str] = []
        lists = {self.TRACKABLES_PATH: ("trackableObjects", trackables),
                 self.SUBLOCATIONS_PATH: ("sublocations", sublocations)}
        requests = self.requests

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802
                requests.append(self.path)
                if self.path not in lists:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                member, source = lists[self.path]
                items = source() if callable(source) else source
                body = json.dumps({member: list(items)}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, fmt, *args):
                if log is not None:
                    log(fmt % args)

        self._httpd = ThreadingHTTPServer((host, port), Handler)
        self.port = self._httpd.server_address[1]
        self.url = f"http://{host}:{self.port}"
        self._thread = threading.Thread(target=self._httpd.serve_forever, name="site server", daemon=True)
        self._thread.start()

    def close(self) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(5)
