"""The HTTPS server of the report service.

A fixed pool of worker threads serves the connections: the accepting thread
only queues them (a bounded queue; when it is full, further clients wait in
the listen backlog), and each worker does the TLS handshake, reads one request
with a time limit, answers it and closes the connection.
"""
import http.server
import json
import logging
import queue
import re
import socket
import socketserver
import sqlite3
import ssl
import threading
import time
import urllib.parse

from velqor import __version__
from velqor.report_service.store import DocumentOwnedElsewhere, DocumentStore

logger = logging.getLogger("velqor.report_service")

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8443
DEFAULT_WORKERS = 8
DEFAULT_MAX_BODY_BYTES = 32 * 1024 * 1024
DEFAULT_REQUEST_TIMEOUT = 30.0

WRITE_PATH = "/write_database"
DOCUMENTS_PREFIX = "/documents/"
FORM_FIELDS = ("data", "api_token", "collection", "document_id")
FORM_TYPE = "application/x-www-form-urlencoded"

# After refusing a body unread, what the client still sends is read and dropped
# for this long at most, so that a client that sends its whole body before it
# reads sees the answer, not a reset connection.
_LINGER_SECONDS = 1.0

_DIGITS = re.compile(r"\s*[0-9]+\s*$")
_BEARER = re.compile(r"Bearer[ \t]+(\S+)\s*$", re.IGNORECASE)


class _RequestError(Exception):
    """A request refused with ``status``; ``unread_body`` when its body was left unread."""

    def __init__(self, status, message, headers=(), unread_body=False):
        Exception.__init__(self, message)
        self.status = status
        self.message = message
        self.headers = headers
        self.unread_body = unread_body


class _Handler(http.server.BaseHTTPRequestHandler):
    server_version = "velqor-report-service/" + __version__
    sys_version = ""
    # One request per connection: an idle kept-alive client would hold a worker.
    protocol_version = "HTTP/1.0"

    def setup(self):
        self.timeout = self.server.request_timeout
        http.server.BaseHTTPRequestHandler.setup(self)

    # ------------------------------------------------------------ routing
    def do_POST(self):
        self._route({WRITE_PATH: self._write_database})

    def do_GET(self):
        self._route({DOCUMENTS_PREFIX: self._read_document})

    def do_HEAD(self):
        self._route({})

    do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD

    def _route(self, handlers):
        try:
            path = self._path()
            resource = DOCUMENTS_PREFIX if path.startswith(DOCUMENTS_PREFIX) else path
            allowed = {WRITE_PATH: "POST", DOCUMENTS_PREFIX: "GET"}.get(resource)
            if allowed is None:
                raise _RequestError(404, "no such resource: %s" % path)
            if resource not in handlers:
                raise _RequestError(405, "%s takes %s, not %s" % (resource, allowed, self.command),
                                    headers=(("Allow", allowed),))
            try:
                handlers[resource]()
            except sqlite3.Error as exc:
                logger.error("the document file failed: %s", exc)
                raise _RequestError(503, "the document store is not available; try again later")
        except _RequestError as refusal:
            self._answer_error(refusal.status, refusal.message, refusal.headers)
            if refusal.unread_body:
                self._linger()

    def _path(self):
        return urllib.parse.urlsplit(self.path).path

    # ------------------------------------------------------------ POST /write_database
    def _write_database(self):
        form = self._read_form()
        missing = [field for field in FORM_FIELDS if field not in form]
        if missing:
            raise _RequestError(400, "missing form fields: %s" % ", ".join(missing))
        repeated = [field for field in FORM_FIELDS if len(form[field]) > 1]
        if repeated:
            raise _RequestError(400, "form fields given more than once: %s" % ", ".join(repeated))
        data, token, collection, document_id = (form[field][0] for field in FORM_FIELDS)
        owner = self._owner(token)
        if not collection or not document_id:
            raise _RequestError(400, "collection and document_id cannot be empty")
        try:
            json.loads(data)
        except (ValueError, RecursionError) as exc:
            raise _RequestError(400, "data is not JSON: %s" % exc)
        try:
            received_at, replaced = self.server.documents.put(owner, collection, document_id, data)
        except DocumentOwnedElsewhere:
            raise _RequestError(403, "document %r of collection %r belongs to another token"
                                % (document_id, collection))
        self._answer(200, {"status": "success", "collection": collection, "document_id": document_id,
                           "received_at": received_at, "replaced": replaced})

    def _read_form(self):
        if "Transfer-Encoding" in self.headers:
            raise _RequestError(411, "send the body with a Content-Length, not in chunks", unread_body=True)
        length_text = self.headers.get("Content-Length")
        if length_text is None:
            raise _RequestError(411, "a Content-Length is required")
        if not _DIGITS.match(length_text):
            raise _RequestError(400, "bad Content-Length: %r" % length_text)
        length = int(length_text)
        limit = self.server.max_body_bytes
        if length > limit:
            # Refused on its announced size: nothing of the body is read.
            raise _RequestError(413, "the body of %d bytes is over the limit of %d bytes" % (length, limit),
                                unread_body=True)
        if self.headers.get_content_type() != FORM_TYPE:
            raise _RequestError(400, "the body must be form-encoded (%s)" % FORM_TYPE, unread_body=True)
        try:
            body = self.rfile.read(length)
        except socket.timeout:
            raise _RequestError(408, "the body did not arrive within %g seconds" % self.server.request_timeout)
        if len(body) < length:
            raise _RequestError(400, "the body ended after %d of %d bytes" % (len(body), length))
        try:
            return urllib.parse.parse_qs(body.decode("ascii"), keep_blank_values=True, strict_parsing=bool(body),
                                         encoding="utf-8", errors="strict", max_num_fields=2 * len(FORM_FIELDS))
        except ValueError as exc:
            raise _RequestError(400, "the body is not a valid form: %s" % exc)

    def _linger(self):
        # Read and dropped, never kept, for a second at most.
        self.close_connection = True
        deadline = time.monotonic() + _LINGER_SECONDS
        try:
            while time.monotonic() < deadline:
                self.connection.settimeout(max(0.01, deadline - time.monotonic()))
                if not self.connection.recv(65536):
                    break
        except (OSError, ValueError):
            pass

    # ------------------------------------------------------------ GET /documents/<collection>/<id>
    def _read_document(self):
        parts = self.path.split("?", 1)[0].split("/")
        if len(parts) != 4 or not parts[2] or not parts[3]:
            raise _RequestError(404, "documents are read at /documents/<collection>/<document_id>")
        try:
            collection, document_id = (urllib.parse.unquote(part, errors="strict") for part in parts[2:])
        except UnicodeDecodeError:
            raise _RequestError(400, "the path is not percent-encoded UTF-8")
        bearer = _BEARER.match(self.headers.get("Authorization", ""))
        owner = self._owner(bearer.group(1) if bearer else "")
        stored = self.server.documents.get(owner, collection, document_id)
        if stored is None:
            # Another token's document is not found either: its existence stays private.
            raise _RequestError(404, "no document %r in collection %r" % (document_id, collection))
        data, received_at = stored
        head = json.dumps({"status": "success", "collection": collection, "document_id": document_id,
                           "received_at": received_at})
        # The document goes out as the very text that arrived.
        self._send(200, (head[:-1] + ', "data": ' + data + "}").encode("utf-8"))

    def _owner(self, token):
        owner = self.server.tokens.owner_of(token)
        if owner is None:
            raise _RequestError(401, "invalid API token", headers=(("WWW-Authenticate", "Bearer"),))
        return owner

    # ------------------------------------------------------------ answers
    def _answer(self, status, payload, headers=()):
        self._send(status, json.dumps(payload).encode("ascii"), headers)

    def _answer_error(self, status, message, headers=()):
        self._answer(status, {"status": "error", "message": message}, headers)

    def _send(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_error(self, code, message=None, explain=None):
        # Malformed request lines and headers: the same JSON answers as the rest,
        # with a status line even where the request line named no version.
        self.close_connection = True
        if self.request_version == "HTTP/0.9":
            self.request_version = "HTTP/1.0"
        if message is None:
            message = self.responses.get(code, ("error",))[0]
        self._answer_error(code, message)

    # ------------------------------------------------------------ logging
    def log_request(self, code="-", size="-"):
        # The path without its query, and never a header or a body: no token reaches a log.
        path = self._path() if getattr(self, "path", None) else "-"
        logger.info("%s %s %s -> %s", self.client_address[0], getattr(self, "command", "-"), path, code)

    def log_error(self, format, *args):
        logger.debug("%s: %s", self.client_address[0], format % args)

    def log_message(self, format, *args):
        logger.debug("%s: %s", self.client_address[0], format % args)


class _PooledTLSServer(socketserver.TCPServer):
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, tls_context, documents, tokens, workers, max_body_bytes, request_timeout):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        self.tls_context = tls_context
        self.documents = documents
        self.tokens = tokens
        self.max_body_bytes = max_body_bytes
        self.request_timeout = request_timeout
        self._pending = queue.Queue(maxsize=2 * workers)
        socketserver.TCPServer.__init__(self, address, _Handler)
        self._workers = [threading.Thread(target=self._work, name="report-service-worker-%d" % i, daemon=True)
                         for i in range(workers)]
        for worker in self._workers:
            worker.start()

    def process_request(self, request, client_address):
        # Blocks while every worker is busy and the queue is full.
        self._pending.put((request, client_address))

    def _work(self):
        try:
            while True:
                item = self._pending.get()
                if item is None:
                    return
                try:
                    self._serve_connection(*item)
                except Exception:
                    # A worker lost would shrink the pool for good: log and go on.
                    self.handle_error(*item)
        finally:
            self.documents.close_thread_connection()

    def _serve_connection(self, request, client_address):
        connection = request
        try:
            # The handshake runs here, in a worker, under the time limit: a client
            # that never completes it cannot hold up the accepting thread.
            request.settimeout(self.request_timeout)
            connection = self.tls_context.wrap_socket(request, server_side=True)
        except (OSError, ValueError) as exc:
            logger.info("%s: TLS handshake failed: %s", client_address[0], exc)
        else:
            try:
                self.finish_request(connection, client_address)
            except Exception:
                self.handle_error(connection, client_address)
        finally:
            self.shutdown_request(connection)

    def shutdown_request(self, request):
        if isinstance(request, ssl.SSLSocket):
            # End the TLS session properly (close_notify), so that a client reading to
            # the end sees a clean end rather than a torn connection. Non-blocking:
            # the alert is sent, the client's own is not waited for.
            try:
                request.setblocking(False)
                request.unwrap()
            except (OSError, ValueError):
                pass
        socketserver.TCPServer.shutdown_request(self, request)

    def handle_error(self, request, client_address):
        logger.exception("%s: the request failed", client_address[0])

    def stop_workers(self, wait_seconds):
        for _ in self._workers:
            self._pending.put(None)
        deadline = time.monotonic() + wait_seconds
        for worker in self._workers:
            worker.join(max(0.0, deadline - time.monotonic()))


def make_tls_context(certfile, keyfile):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    try:
        context.load_cert_chain(certfile, keyfile)
    except OSError as exc:
        raise OSError(exc.errno, "cannot load the certificate %s with the key %s: %s"
                      % (certfile, keyfile, exc.strerror or exc))
    return context


class ReportService(object):
    """The report service over HTTPS: ``start()`` serves in a thread of its
    own, ``stop()`` finishes the requests under way and closes everything.

    ``database`` is the SQLite file of the documents (made when missing),
    ``tokens`` a TokenSet; ``port`` 0 takes a free port (see ``address``).
    """

    def __init__(self, certfile, keyfile, database, tokens, host=DEFAULT_HOST, port=DEFAULT_PORT,
                 workers=DEFAULT_WORKERS, max_body_bytes=DEFAULT_MAX_BODY_BYTES,
                 request_timeout=DEFAULT_REQUEST_TIMEOUT):
        if workers < 1:
            raise ValueError("workers must be at least 1")
        if max_body_bytes < 1:
            raise ValueError("max_body_bytes must be at least 1")
        if not request_timeout > 0:
            raise ValueError("request_timeout must be above 0 seconds")
        tls_context = make_tls_context(certfile, keyfile)
        self.documents = DocumentStore(database)
        self._server = _PooledTLSServer((host, port), tls_context, self.documents, tokens, workers,
                                        max_body_bytes, request_timeout)
        self._thread = None

    @property
    def address(self):
        """``(host, port)`` that the service listens on."""
        return self._server.server_address[:2]

    @property
    def host_setting(self):
        """The value of VELQOR_REPORT_HOST that reaches this service."""
        host, port = self.address
        return "%s:%d" % ("[%s]" % host if ":" in host else host, port)

    @property
    def url(self):
        return "https://" + self.host_setting

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.1},
                                        name="report-service-accept", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._thread is not None:
            self._server.shutdown()
            self._thread.join()
            self._thread = None
        self._server.stop_workers(self._server.request_timeout + 5.0)
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()
