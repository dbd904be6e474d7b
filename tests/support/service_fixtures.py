"""Real HTTPS servers on 127.0.0.1 for the report service and upload tests:
the report service itself, and a canned server that answers whatever a test
sets (or nothing at all). Certificates come from a throwaway authority."""
import contextlib
import ctypes
import http.client
import json
import os
import secrets
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import threading
import time
from urllib.parse import urlencode

import pytest

from velqor.report_service import ReportService, TokenSet

TOKEN = secrets.token_urlsafe(32)
OTHER_TOKEN = secrets.token_urlsafe(32)


@pytest.fixture(scope="session")
def tls(tmp_path_factory):
    """The authority the clients trust, and a server certificate it signed."""
    pytest.importorskip("cryptography")
    from velqor.report_service.throwaway_tls import make_throwaway_tls
    return make_throwaway_tls(str(tmp_path_factory.mktemp("trusted_tls")))


@pytest.fixture(scope="session")
def unknown_tls(tmp_path_factory):
    """A server certificate of an authority that no client trusts."""
    pytest.importorskip("cryptography")
    from velqor.report_service.throwaway_tls import make_throwaway_tls
    return make_throwaway_tls(str(tmp_path_factory.mktemp("unknown_tls")), label="unknown")


def start_service(tls, database, **settings):
    return ReportService(tls.cert_file, tls.key_file, str(database), TokenSet([TOKEN, OTHER_TOKEN]), port=0,
                         **settings).start()


@pytest.fixture
def service(tls, tmp_path):
    """A report service accepting TOKEN and OTHER_TOKEN, on a free port."""
    running = start_service(tls, tmp_path / "documents.sqlite3")
    yield running
    running.stop()


class ServiceProcess(object):
    """python -m velqor.report_service in a process of its own, on a free port
    of 127.0.0.1, accepting TOKEN and OTHER_TOKEN; its log goes to a file.
    ``descriptors`` lowers its descriptor limit (as ``ulimit -n`` would)."""

    def __init__(self, tls, folder, args=(), database=None, umask=None, descriptors=None):
        self.database = str(database or folder / "store" / "documents.sqlite3")
        self.log_path = str(folder / "service.log")
        env = dict(os.environ, VELQOR_REPORT_TOKENS="%s,%s" % (TOKEN, OTHER_TOKEN))
        with open(self.log_path, "w") as log:
            # Started outside the repository, so that the installed package is the one run.
            self.process = subprocess.Popen(
                [sys.executable, "-m", "velqor.report_service", "--cert", tls.cert_file, "--key", tls.key_file,
                 "--port", "0", "--database", self.database] + list(args),
                cwd=str(folder), env=env, stdout=subprocess.PIPE, stderr=log, universal_newlines=True,
                preexec_fn=_child_setup(umask, descriptors))
        first_line = self.process.stdout.readline()
        if not first_line.startswith("serving https://127.0.0.1:"):
            self.process.kill()
            self.process.wait(30)
            raise RuntimeError("the service did not start: %r\n%s" % (first_line, self.log()))
        self.address = ("127.0.0.1", int(first_line.split("https://127.0.0.1:")[1].split("/")[0]))
        self.host_setting = "127.0.0.1:%d" % self.address[1]

    def log_bytes(self):
        return os.path.getsize(self.log_path)

    def log(self):
        with open(self.log_path) as log:
            return log.read()

    def peak_memory_bytes(self):
        """The process's peak resident memory so far (VmHWM)."""
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError("no VmHWM in /proc/%d/status" % self.process.pid)

    def stop(self, timeout=60):
        """SIGTERM, then the exit status and what it printed after its first line."""
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout)
        return self.process.returncode, self.process.stdout.read()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(30)
        self.process.stdout.close()


def _child_setup(umask, descriptors):
    if umask is None and descriptors is None:
        return None

    def setup():
        if umask is not None:
            os.umask(umask)
        if descriptors is not None:
            import resource
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

    return setup


@pytest.fixture
def service_process(tls, tmp_path):
    """Starts ServiceProcesses with the command line's extra ``args`` (and the
    keywords of ServiceProcess); kills what is left at the end."""
    started = []

    def start(*args, **settings):
        folder = tmp_path / ("service%d" % len(started))
        folder.mkdir()
        running = ServiceProcess(tls, folder, args, **settings)
        started.append(running)
        return running

    yield start
    for running in started:
        running.kill()


# <linux/capability.h>
CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_NET_BIND_SERVICE = 1, 2, 10


def without_capabilities(*capabilities):
    """A preexec_fn that drops ``capabilities`` from the bounding set of a
    child of root, which then runs without them after its exec; None when
    the tests do not run as root (they have none to drop)."""
    if os.geteuid() != 0:
        return None
    prctl = ctypes.CDLL(None, use_errno=True).prctl
    capset_drop = 24  # PR_CAPBSET_DROP, <linux/prctl.h>

    def drop():
        for capability in capabilities:
            if prctl(capset_drop, capability, 0, 0, 0) != 0:
                raise OSError(ctypes.get_errno(), "cannot drop capability %d" % capability)

    return drop


def run_service_command(args, cwd, tokens=None, preexec_fn=None):
    """The command line with ``args`` in a process, the tokens (if any) in its environment."""
    env = dict(os.environ)
    env.pop("VELQOR_REPORT_TOKENS", None)
    if tokens is not None:
        env["VELQOR_REPORT_TOKENS"] = tokens
    return subprocess.Popen([sys.executable, "-m", "velqor.report_service"] + args, cwd=str(cwd), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                            preexec_fn=preexec_fn)


def refused_command(tls, tmp_path, args, preexec_fn=None, database=None):
    """The service's command line with ``args`` (its document file ``database``, else one under
    ``tmp_path``); returns the one line it wrote to stderr, once it has exited 2 having printed
    nothing else."""
    database = database or tmp_path / "store" / "documents.sqlite3"
    process = run_service_command(["--cert", tls.cert_file, "--key", tls.key_file, "--port", "0",
                                   "--database", str(database)] + args,
                                  tmp_path, tokens=TOKEN, preexec_fn=preexec_fn)
    try:
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:  # it started after all
            process.kill()
            process.communicate()
    assert (process.returncode, out) == (2, "")
    assert err.count("\n") == 1 and "Traceback" not in err
    return err


def tls_connection(service, tls, timeout=10, source=None):
    """A TLS connection to the service, its handshake done; from the address ``source`` if given."""
    raw = socket.create_connection(service.address, timeout=timeout,
                                   source_address=None if source is None else (source, 0))
    try:
        return client_context(tls).wrap_socket(raw, server_hostname="127.0.0.1")
    except BaseException:
        raw.close()
        raise


def idle_connections(address, count, source="127.0.0.2"):
    """``count`` TCP connections to ``address`` from the address ``source``, which send nothing."""
    connections = []
    try:
        for _ in range(count):
            connections.append(socket.create_connection(address, timeout=10, source_address=(source, 0)))
    except BaseException:
        for connection in connections:
            connection.close()
        raise
    return connections


class Crowd(object):
    """Connections that hold on to a service at ``address``: ``idle`` TCP
    connections that send nothing, and ``trickling`` TLS connections that send
    a request head one byte per ``interval``, for ``seconds`` at most. ``cut``
    holds the numbers of the trickling connections that the service closed, or
    refused a handshake within ``timeout`` (the first refusal ends the making:
    a server of a few threads has them all held)."""

    def __init__(self, address, tls, idle, trickling, interval=1.0, seconds=60, timeout=10):
        self.connections, self.trickling = [], []
        self.cut = set()
        self._stop = threading.Event()
        try:
            for _ in range(idle):
                self.connections.append(socket.create_connection(address, timeout=10))
            for number in range(trickling):
                raw = socket.create_connection(address, timeout=timeout)
                self.connections.append(raw)
                try:
                    connection = client_context(tls).wrap_socket(raw, server_hostname="127.0.0.1")
                except OSError:
                    self.cut.add(number)
                    break
                self.connections.append(connection)
                connection.sendall(b"POST /write_database HTTP/1.1\r\nX-Slow: ")
                self.trickling.append(connection)
        except BaseException:
            self.close()
            raise
        self._thread = threading.Thread(target=self._trickle, args=(interval, seconds), daemon=True)
        self._thread.start()

    def _trickle(self, interval, seconds):
        deadline = time.monotonic() + seconds
        while not self._stop.wait(interval) and time.monotonic() < deadline:
            for number, connection in enumerate(self.trickling):
                if number not in self.cut:
                    try:
                        connection.send(b"x")
                    except OSError:
                        self.cut.add(number)

    def close(self):
        self._stop.set()
        if getattr(self, "_thread", None) is not None:
            self._thread.join(30)
        for connection in self.connections:
            connection.close()


def stored_rows(service):
    """Every document of the service's file (a service in process or not, or
    the file's path) as (collection, document_id, owner, data, received_at),
    read with a connection of our own; each text is its pieces joined, which
    must add up to its stored length."""
    if isinstance(service, str):
        path = service
    else:
        path = service.database if isinstance(service, ServiceProcess) else service.documents.path
    with contextlib.closing(sqlite3.connect(path)) as db:
        db.execute("BEGIN")
        rows = []
        for document, collection, document_id, owner, received_at, length in db.execute(
                "SELECT id, collection, document_id, owner, received_at, data_bytes FROM documents "
                "ORDER BY collection, document_id").fetchall():
            text = b"".join(piece for piece, in db.execute(
                "SELECT piece FROM document_pieces WHERE document = ? ORDER BY number", (document,)))
            assert len(text) == length
            rows.append((collection, document_id, owner, text.decode("utf-8"), received_at))
        return rows


def client_context(tls):
    return ssl.create_default_context(cafile=tls.ca_file)


def call(service, tls, method, path, body=None, headers=None):
    """One HTTPS request; returns (status, headers, the answer's JSON value)."""
    host, port = service.address
    connection = http.client.HTTPSConnection(host, port, context=client_context(tls), timeout=30)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        text = response.read().decode("utf-8")
        return response.status, response.headers, json.loads(text) if text else None
    finally:
        connection.close()


FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def form(data='{"a": 1}', api_token=TOKEN, collection="strategies", document_id="s1", **extra):
    fields = dict(data=data, api_token=api_token, collection=collection, document_id=document_id, **extra)
    return urlencode({name: value for name, value in fields.items() if value is not None})


def post(service, tls, body, headers=FORM):
    return call(service, tls, "POST", "/write_database", body=body, headers=headers)


def request_head(*header_lines):
    return ("POST /write_database HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            + "".join(line + "\r\n" for line in header_lines) + "\r\n").encode("latin-1")


def document_path(collection, document_id):
    from urllib.parse import quote
    return "/documents/%s/%s" % (quote(collection, safe=""), quote(document_id, safe=""))


def read_document(service, tls, collection, document_id, token=TOKEN):
    return call(service, tls, "GET", document_path(collection, document_id),
                headers={"Authorization": "Bearer " + token})


def read_request(connection):
    """The whole request, head and Content-Length body, as bytes."""
    request = b""
    while b"\r\n\r\n" not in request:
        piece = connection.recv(65536)
        if not piece:
            return request
        request += piece
    head, _, body = request.partition(b"\r\n\r\n")
    length = [int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
              if line.lower().startswith(b"content-length:")]
    while length and len(body) < length[0]:
        piece = connection.recv(65536)
        if not piece:
            break
        body += piece
    return head + b"\r\n\r\n" + body


class CannedServer(object):
    """An HTTPS server on 127.0.0.1 that answers every request with `status`
    and `body`, or, when `silent`, accepts and never answers. With `trickle`
    (seconds) it sends its answer one byte at a time, or only its body when
    `trickle_body_only`. It counts the connections it accepts."""

    def __init__(self, tls, status=200, body=b"", headers=(), silent=False, handshake=True, trickle=None,
                 trickle_body_only=False):
        self.status, self.body, self.headers = status, body, headers
        self.silent, self.handshake = silent, handshake
        self.trickle, self.trickle_body_only = trickle, trickle_body_only
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(tls.cert_file, tls.key_file)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        self.requests = []
        self._stopping = threading.Event()
        self._open = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def host_setting(self):
        return "127.0.0.1:%d" % self.port

    def _serve(self):
        while not self._stopping.is_set():
            try:
                raw, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            self._open.append(raw)
            threading.Thread(target=self._answer, args=(raw,), daemon=True).start()

    def _answer(self, raw):
        try:
            raw.settimeout(30)
            if self.silent and not self.handshake:
                self._stopping.wait()
                return
            connection = self.context.wrap_socket(raw, server_side=True)
            self._open.append(connection)
            self.requests.append(read_request(connection))
            if self.silent:
                self._stopping.wait()
                return
            head = "HTTP/1.1 %d Canned\r\nContent-Length: %d\r\nConnection: close\r\n" % (
                self.status, len(self.body))
            head += "".join("%s: %s\r\n" % pair for pair in self.headers)
            answer = head.encode("ascii") + b"\r\n" + self.body
            if self.trickle is None:
                connection.sendall(answer)
            else:
                start = len(answer) - len(self.body) if self.trickle_body_only else 0
                connection.sendall(answer[:start])
                for k in range(start, len(answer)):
                    if self._stopping.wait(self.trickle):
                        return
                    connection.sendall(answer[k:k + 1])
        except OSError:
            pass

    def close(self):
        self._stopping.set()
        self.listener.close()
        for connection in self._open:
            try:
                connection.close()
            except OSError:
                pass
        self._thread.join(5)


@pytest.fixture
def canned(tls):
    """Makes CannedServers with the trusted certificate; closes them at the end."""
    made = []

    def make(*args, **kwargs):
        kwargs.setdefault("tls", tls)
        server = CannedServer(*args, **kwargs)
        made.append(server)
        return server

    yield make
    for server in made:
        server.close()
