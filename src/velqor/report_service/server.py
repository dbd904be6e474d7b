"""The HTTPS server of the report service: asyncio, with aiohttp's HTTP layer.

A connection costs a little memory and no thread, so slow or idle clients
cannot hold up others. Each connection has one deadline from its accept for
the TLS handshake, the request head and the body together, and is cut when it
is over; it serves one request. Its answer has a deadline too, from its first
byte. Forms are decoded and SQLite is called in a small thread pool, off the
event loop. Request bodies in flight and documents being sent share a memory
budget, of which one address may hold half: a request that would go over
either gets 503. How connections are accepted, limited and closed is in
``transport``.
"""
import asyncio
import concurrent.futures
import errno
import functools
import json
import logging
import re
import socket
import sqlite3
import ssl
import threading
from urllib.parse import quote, unquote

from aiohttp import web

from velqor import __version__
from velqor.report_service import transport
from velqor.report_service.document_check import NotJson, TooComplex, check_document
from velqor.report_service.form import FormError, decode_text, decode_utf8_bytes, split_fields
from velqor.report_service.settings import port_number, seconds_above_zero, whole_number
from velqor.report_service.store import DocumentStore
from velqor.report_service.transport import BODY_ERRORS, DEFAULT_MAX_CONNECTIONS, DEFAULT_MAX_CONNECTIONS_PER_ADDRESS
from velqor.upload_form import FIELDS as FORM_FIELDS, WRITE_PATH

logger = logging.getLogger("velqor.report_service")

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8443
DEFAULT_WORKERS = 8
# The README's example uploads its MAE/MFE dashboard as a form of about 79 MB.
DEFAULT_MAX_BODY_BYTES = 128 * 1024 * 1024
DEFAULT_REQUEST_TIMEOUT = 30.0
# The bodies in flight and the documents being sent together: at most this
# many times the body limit. One address may hold at most the body limit of it,
# so that bodies from one address, authenticated or not, never keep another's
# write of the largest size out.
BODY_BUDGET_FACTOR = 2
# The longest request line read; an id whose GET would not fit is refused at write.
MAX_REQUEST_LINE = 8190
# On stop, requests under way get this long to finish.
STOP_GRACE_SECONDS = 5.0
# After an answer that leaves a body unread, what the client still sends is
# read and dropped, so that a client that sends its whole body before it reads
# sees the answer, not a reset connection: for LINGER_SECONDS at most (eight
# 58 MB uploads at once take a few seconds here), until nothing has arrived for
# LINGER_IDLE_SECONDS, and up to twice the body limit, or LINGER_BYTES if more.
LINGER_SECONDS = 10.0
LINGER_IDLE_SECONDS = 3.0
LINGER_BYTES = 2 * DEFAULT_MAX_BODY_BYTES

DOCUMENTS_PREFIX = "/documents/"
FORM_TYPE = "application/x-www-form-urlencoded"
SERVER_NAME = "velqor-report-service/" + __version__

# Tokens are 16 characters or more; far longer ones are not decoded.
_MAX_TOKEN_BYTES = 1024
_READ_BYTES = 1 << 16
_DIGITS = re.compile(r"\s*[0-9]+\s*$")
_BEARER = re.compile(r"Bearer[ \t]+(\S+)\s*$", re.IGNORECASE)
_READ_LINE_OVERHEAD = len("GET  HTTP/1.1")


class _Refusal(Exception):
    def __init__(self, status, message, headers=None):
        Exception.__init__(self, message)
        self.status, self.message, self.headers = status, message, headers


def _answer(status, payload, headers=None):
    return _response(status, json.dumps(payload).encode("ascii"), headers)


def _response(status, body, headers=None):
    answer = web.Response(status=status, body=transport.Pieces(body), content_type="application/json",
                          charset="utf-8", headers=headers)
    answer.headers["Server"] = SERVER_NAME
    # One request per connection.
    answer.force_close()
    return answer


def _streamed_response(length):
    """A 200 answer of ``length`` bytes of JSON, whose body is written in pieces."""
    answer = web.StreamResponse(status=200, headers={"Server": SERVER_NAME})
    answer.content_type = "application/json"
    answer.charset = "utf-8"
    answer.content_length = length
    # One request per connection.
    answer.force_close()
    return answer


def _error(status, message, headers=None):
    return _answer(status, {"status": "error", "message": message}, headers)


def document_path(collection, document_id):
    """The path that reads a document, with everything but letters, digits and -._~ escaped."""
    return DOCUMENTS_PREFIX + quote(collection, safe="") + "/" + quote(document_id, safe="")


class _MemoryBudget(object):
    """Bytes of request bodies and document answers held at once, in all and
    by address (at most ``per_address`` of them); used on the event loop only.

    A share per address: the token travels inside the form, so a body is
    held before anyone can check it, and a stranger could otherwise fill the
    whole budget with two silent bodies. Spooling to disk or a minimum rate
    would also do, at the cost of files or of slow honest clients; the share
    costs nothing but a count. A body's announced length is held from its
    head on, not its bytes as they arrive: counted as they arrive, bodies
    sent at once each got part of the way and then all 503 (eight uploads of
    58 MB from one address, three times over), where now the first ones are
    received whole and the others refused before they send.
    """

    def __init__(self, limit, per_address):
        self.limit = limit
        self.per_address = per_address
        self.held = 0
        self._by_address = {}

    def take(self, size, address=None):
        """Holds ``size`` bytes for ``address`` (None: for nobody in particular), or says False."""
        if self.held + size > self.limit:
            return False
        if address is not None:
            held = self._by_address.get(address, 0) + size
            if held > self.per_address:
                return False
            self._by_address[address] = held
        self.held += size
        return True

    def give(self, size, address=None):
        self.held -= size
        if address is not None:
            left = self._by_address.get(address, 0) - size
            if left > 0:
                self._by_address[address] = left
            else:
                self._by_address.pop(address, None)


class _Serving(object):
    """What the event loop of one running service holds."""

    def __init__(self, service, loop):
        self.loop = loop
        self.budget = _MemoryBudget(service.max_body_bytes * BODY_BUDGET_FACTOR, service.max_body_bytes)
        self.stop_requested = asyncio.Event()
        self.listener = transport.Listener(
            loop, service._listening, service.tls_context, service.request_timeout, service._serve_request, _error,
            service.max_connections, service.max_connections_per_address, MAX_REQUEST_LINE, _READ_BYTES)


# resource: (the method it takes, the handler); DOCUMENTS_PREFIX stands for every path below it.
_ROUTES = {WRITE_PATH: ("POST", "_write_database"), DOCUMENTS_PREFIX: ("GET", "_read_document")}


def make_tls_context(certfile, keyfile):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    try:
        context.load_cert_chain(certfile, keyfile)
    except OSError as exc:
        raise OSError(exc.errno, "cannot load the certificate %s with the key %s: %s"
                      % (certfile, keyfile, exc.strerror or exc))
    return context


def _first_unprivileged_port():
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as first_port:
            return int(first_port.read())
    except (OSError, ValueError):
        return 1024  # the traditional bound, and Linux's default


def _listen_error(host, port, error):
    """An OSError like ``error`` whose message names the address that could not be listened on."""
    address = "%s:%d" % ("[%s]" % host if ":" in host else host, port)
    first_unprivileged = _first_unprivileged_port()
    if error.errno == errno.EACCES and 0 < port < first_unprivileged:
        reason = ("permission denied: port %d is privileged (below %d), which takes root or "
                  "CAP_NET_BIND_SERVICE; choose a port from %d" % (port, first_unprivileged, first_unprivileged))
    elif error.errno == errno.EADDRINUSE:
        reason = "the address is already in use; stop what listens there, or choose another port"
    else:
        reason = error.strerror or str(error)
    return OSError(error.errno, "cannot listen on %s: %s" % (address, reason))


def _listen(host, port):
    listening = None
    try:
        listening = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
        listening.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listening.bind((host, port))
        listening.listen(128)
        listening.setblocking(False)
    except OSError as exc:
        if listening is not None:
            listening.close()
        raise _listen_error(host, port, exc) from None
    return listening


class ReportService(object):
    """The report service over HTTPS: ``start()`` serves in a thread of its
    own, ``stop()`` gives the requests under way a few seconds to finish,
    cuts the rest and closes everything.

    ``database`` is the SQLite file of the documents (made when missing),
    ``tokens`` a TokenSet; ``port`` 0 takes a free port (see ``address``).
    ``workers`` threads decode forms and call SQLite; connections are not
    limited by them, but by ``max_connections`` in all (lowered to what the
    descriptor limit allows) and ``max_connections_per_address``.
    """

    def __init__(self, certfile, keyfile, database, tokens, host=DEFAULT_HOST, port=DEFAULT_PORT,
                 workers=DEFAULT_WORKERS, max_body_bytes=DEFAULT_MAX_BODY_BYTES,
                 request_timeout=DEFAULT_REQUEST_TIMEOUT, max_connections=DEFAULT_MAX_CONNECTIONS,
                 max_connections_per_address=DEFAULT_MAX_CONNECTIONS_PER_ADDRESS):
        port = port_number("port", port)
        workers = whole_number("workers", workers, 1)
        max_body_bytes = whole_number("max_body_bytes", max_body_bytes, 1)
        request_timeout = seconds_above_zero("request_timeout", request_timeout)
        max_connections = whole_number("max_connections", max_connections, 1)
        max_connections_per_address = whole_number("max_connections_per_address", max_connections_per_address, 1)
        # The worker threads and the loop's own thread open the document file.
        self.max_connections = transport.connection_limit(max_connections, workers + 1)
        if self.max_connections < max_connections:
            logger.warning("at most %d connections at once, not %d: the descriptor limit (ulimit -n) "
                           "allows no more", self.max_connections, max_connections)
        self.max_connections_per_address = max_connections_per_address
        self.tls_context = make_tls_context(certfile, keyfile)
        self.tokens = tokens
        self.workers = workers
        self.max_body_bytes = max_body_bytes
        self.request_timeout = request_timeout
        self.documents = DocumentStore(database)
        try:
            self._listening = _listen(host, port)
        except OSError:
            self.documents.close()
            raise
        self._address = self._listening.getsockname()[:2]
        self._stopping = threading.Event()
        self._executor = None
        self._thread = None
        self._serving = None

    @property
    def address(self):
        """``(host, port)`` that the service listens on."""
        return self._address

    @property
    def host_setting(self):
        """The value of VELQOR_REPORT_HOST that reaches this service."""
        host, port = self.address
        return "%s:%d" % ("[%s]" % host if ":" in host else host, port)

    @property
    def url(self):
        return "https://" + self.host_setting

    # ------------------------------------------------------------ running
    def start(self):
        self._executor = concurrent.futures.ThreadPoolExecutor(self.workers,
                                                               thread_name_prefix="report-service-worker")
        ready = concurrent.futures.Future()
        self._thread = threading.Thread(target=self._run, args=(ready,), name="report-service", daemon=True)
        self._thread.start()
        ready.result()
        return self

    def _run(self, ready):
        loop = asyncio.new_event_loop()
        try:
            loop.run_until_complete(self._serve(loop, ready))
        finally:
            loop.close()

    async def _serve(self, loop, ready):
        try:
            serving = _Serving(self, loop)
        except BaseException as exc:
            ready.set_exception(exc)
            return
        self._serving = serving
        ready.set_result(None)
        await serving.stop_requested.wait()
        await serving.listener.shutdown(STOP_GRACE_SECONDS)

    def stop(self):
        if self._thread is not None:
            self._stopping.set()
            serving = self._serving
            serving.loop.call_soon_threadsafe(serving.stop_requested.set)
            self._thread.join()
            self._thread = None
            # A write under way is finished: once answered, it must be on disk.
            self._executor.shutdown(wait=True)
        self._listening.close()
        self.documents.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc_info):
        self.stop()

    # ------------------------------------------------------------ requests
    async def _serve_request(self, request):
        connection = transport.connection_of(request)
        expect = request.headers.get("Expect")
        connection.begin_request(expects_continue=expect is not None and request.version >= (1, 1))
        path = request.raw_path.split("?", 1)[0]
        try:
            answer = await self._route(request, path)
        except _Refusal as refusal:
            answer = _error(refusal.status, refusal.message, refusal.headers)
        logger.info("%s %s %s -> %d", connection.peer, request.method, path[:200], answer.status)
        if not connection.answer_started:
            await self._send(request, answer)
        if answer.status != 408:  # a client too slow for the deadline is not waited for longer
            await transport.discard_rest(request, max(LINGER_BYTES, BODY_BUDGET_FACTOR * self.max_body_bytes),
                                         LINGER_SECONDS, LINGER_IDLE_SECONDS)
        return answer

    async def _send(self, request, answer, pieces=None):
        """Writes ``answer``, then the bytes of the async iterable ``pieces``
        when given; a client that has not taken it within the request timeout
        is cut, so that no answer is held in memory for long."""
        connection = transport.connection_of(request)
        connection.answer_started = True

        async def write():
            await answer.prepare(request)
            if pieces is not None:
                async for piece in pieces:
                    # A slice at a time, each waiting until the connection takes it.
                    whole = memoryview(piece)
                    for start in range(0, len(whole), transport.WRITE_BYTES):
                        await answer.write(whole[start:start + transport.WRITE_BYTES])
            await answer.write_eof()

        def cut():
            # TLS first, so that aiohttp sees the connection closed and writes nothing more.
            if request.transport is not None:
                request.transport.abort()
            connection.abort()

        try:
            await asyncio.wait_for(write(), self.request_timeout)
        except asyncio.TimeoutError:
            logger.info("%s: the answer was not taken within %g seconds: connection closed",
                        connection.peer, self.request_timeout)
            cut()
        except sqlite3.Error as exc:
            logger.error("%s: the document file failed while the answer was under way: %s", connection.peer, exc)
            cut()
        except ConnectionError:
            pass  # the client has gone

    async def _route(self, request, path):
        resource = DOCUMENTS_PREFIX if path.startswith(DOCUMENTS_PREFIX) else path
        if resource not in _ROUTES:
            raise _Refusal(404, "no such resource: %s" % path)
        allowed, handler = _ROUTES[resource]
        if request.method != allowed:
            raise _Refusal(405, "%s takes %s, not %s" % (resource, allowed, request.method), {"Allow": allowed})
        try:
            return await getattr(self, handler)(request, path)
        except sqlite3.Error as exc:
            logger.error("the document file failed: %s", exc)
            raise _Refusal(503, "the document store is not available; try again later")

    def _in_thread(self, function, *args):
        return self._serving.loop.run_in_executor(self._executor, functools.partial(function, *args))

    # ------------------------------------------------------------ POST /write_database
    async def _write_database(self, request, path):
        length = self._content_length(request)
        connection = transport.connection_of(request)
        budget = self._serving.budget
        # The announced length is held before a byte is read (see _MemoryBudget).
        if not budget.take(length, connection.peer):
            raise _Refusal(503, "too many uploads at once; try again later", {"Retry-After": "5"})
        try:
            if not connection.body_invited:
                if request.headers["Expect"].lower() != "100-continue":
                    raise _Refusal(417, "Expect takes 100-continue only")
                await transport.send_continue(request)
            body = await self._receive(request, length)
            return _answer(200, await self._in_thread(self._store_form, body))
        finally:
            budget.give(length, connection.peer)

    def _content_length(self, request):
        headers = request.headers
        if "Transfer-Encoding" in headers:
            raise _Refusal(411, "send the body with a Content-Length, not in chunks")
        lengths = headers.getall("Content-Length", [])
        if not lengths:
            raise _Refusal(411, "a Content-Length is required")
        if len(set(length.strip() for length in lengths)) > 1:
            raise _Refusal(400, "different Content-Length headers: %s" % ", ".join(lengths))
        if not _DIGITS.match(lengths[0]):
            raise _Refusal(400, "bad Content-Length: %r" % lengths[0])
        length = int(lengths[0])
        if length > self.max_body_bytes:
            # Refused on its announced size: nothing of the body is read.
            raise _Refusal(413, "the body of %d bytes is over the limit of %d bytes" % (length, self.max_body_bytes))
        if request.content_type != FORM_TYPE:
            raise _Refusal(400, "the body must be form-encoded (%s)" % FORM_TYPE)
        return length

    async def _receive(self, request, length):
        """The body, read under the connection's deadline."""
        loop = self._serving.loop
        body = bytearray()

        async def read():
            while len(body) < length:
                chunk = await request.content.read(min(length - len(body), _READ_BYTES))
                if not chunk:
                    return
                body.extend(chunk)

        try:
            await asyncio.wait_for(read(), transport.connection_of(request).deadline - loop.time())
        except asyncio.TimeoutError:
            raise _Refusal(408, "the request did not arrive whole within %g seconds" % self.request_timeout)
        except BODY_ERRORS:
            pass
        if len(body) < length:
            raise _Refusal(400, "the body ended after %d of %d bytes" % (len(body), length))
        return body

    def _store_form(self, body):
        """Check and store one form (in a worker thread); the answer's fields."""
        try:
            fields, repeated = split_fields(body, FORM_FIELDS, 2 * len(FORM_FIELDS))
            missing = [field for field in FORM_FIELDS if field not in fields]
            if missing:
                raise _Refusal(400, "missing form fields: %s" % ", ".join(missing))
            if repeated:
                raise _Refusal(400, "form fields given more than once: %s"
                               % ", ".join(field for field in FORM_FIELDS if field in repeated))
            # The token first: nothing large is decoded for a stranger.
            start, end = fields["api_token"]
            token = decode_text(body, fields["api_token"], "api_token") if end - start <= _MAX_TOKEN_BYTES else ""
            owner = self._owner(token)
            collection = decode_text(body, fields["collection"], "collection")
            document_id = decode_text(body, fields["document_id"], "document_id")
            if not collection or not document_id:
                raise _Refusal(400, "collection and document_id cannot be empty")
            path_bytes = len(document_path(collection, document_id))
            if path_bytes + _READ_LINE_OVERHEAD > MAX_REQUEST_LINE:
                raise _Refusal(400, "collection and document_id are too long to be read back: their path "
                                    "takes %d bytes percent-encoded, and a request line is limited to %d bytes"
                               % (path_bytes, MAX_REQUEST_LINE))
            # Kept as the bytes that arrived: no text of the whole is made.
            data = decode_utf8_bytes(body, fields["data"], "data", self._check_not_stopping)
        except FormError as exc:
            raise _Refusal(400, "the body is not a valid form: %s" % exc)
        finally:
            # The raw body goes before the document is checked and stored.
            body.clear()
        try:
            check_document(data)
        except TooComplex as exc:
            raise _Refusal(422, str(exc))
        except NotJson as exc:
            raise _Refusal(400, "data is not JSON: %s" % exc)
        received_at, replaced = self.documents.put(owner, collection, document_id, data)
        return {"status": "success", "collection": collection, "document_id": document_id,
                "received_at": received_at, "replaced": replaced}

    def _check_not_stopping(self):
        if self._stopping.is_set():
            raise _Refusal(503, "the service is stopping; try again later")

    def _owner(self, token):
        owner = self.tokens.owner_of(token)
        if owner is None:
            raise _Refusal(401, "invalid API token", {"WWW-Authenticate": "Bearer"})
        return owner

    # ------------------------------------------------------------ GET /documents/<collection>/<id>
    async def _read_document(self, request, path):
        parts = path.split("/")
        if len(parts) != 4 or not parts[2] or not parts[3]:
            raise _Refusal(404, "documents are read at /documents/<collection>/<document_id>")
        try:
            collection, document_id = (unquote(part, errors="strict") for part in parts[2:])
        except UnicodeDecodeError:
            raise _Refusal(400, "the path is not percent-encoded UTF-8")
        bearer = _BEARER.match(request.headers.get("Authorization", ""))
        owner = self._owner(bearer.group(1) if bearer else "")
        reader = await self._in_thread(self.documents.open_reader, owner, collection, document_id)
        if reader is None:
            # Another token's document is not found either: its existence stays private.
            raise _Refusal(404, "no document %r in collection %r" % (document_id, collection))
        try:
            head = _document_head(collection, document_id, reader.received_at)
            length = len(head) + reader.size + 1
            # Counted in full, from the stored length, before any of it is read.
            budget = self._serving.budget
            if not budget.take(length):
                raise _Refusal(503, "too many documents being sent at once; try again later", {"Retry-After": "5"})
            try:
                answer = _streamed_response(length)
                await self._send(request, answer, self._document_pieces(head, reader))
            finally:
                budget.give(length)
        finally:
            reader.close()
        return answer

    async def _document_pieces(self, head, reader):
        """The answer's body: the head, the text as it arrived, read a piece at a time, and "}"."""
        yield head
        sent = 0
        while sent < reader.size:
            piece = await self._in_thread(reader.read_piece)
            sent += len(piece)
            if not piece or sent > reader.size:
                raise sqlite3.DatabaseError("the pieces of a document do not add up to its length")
            yield piece
        yield b"}"


def _document_head(collection, document_id, received_at):
    """The answer to a read up to its document: the document follows as the very text that arrived."""
    head = json.dumps({"status": "success", "collection": collection, "document_id": document_id,
                       "received_at": received_at})
    return (head[:-1] + ', "data": ').encode("ascii")
