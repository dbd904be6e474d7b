"""Real HTTPS servers on 127.0.0.1 for the report service and upload tests:
the report service itself, and a canned server that answers whatever a test
sets (or nothing at all). Certificates come from a throwaway authority."""
import http.client
import json
import secrets
import socket
import sqlite3
import ssl
import threading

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


def stored_rows(service):
    """Every row of the service's document file, read with a connection of our own."""
    with sqlite3.connect(service.documents.path) as db:
        return db.execute("SELECT collection, document_id, owner, data, received_at FROM documents "
                          "ORDER BY collection, document_id").fetchall()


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
    `trickle_body_only`. It counts the connections it accepts and the answers
    it sent whole."""

    def __init__(self, tls, status=200, body=b"", headers=(), silent=False, handshake=True, trickle=None,
                 trickle_body_only=False):
        self.status, self.body, self.headers = status, body, headers
        self.silent, self.handshake = silent, handshake
        self.trickle, self.trickle_body_only = trickle, trickle_body_only
        self.answers_sent = 0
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
            self.answers_sent += 1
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
