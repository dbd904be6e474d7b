"""The connections of the report service, from accept to close: limits on
how many are open (per address and in all), TLS, the hand-over to aiohttp's
HTTP layer, answers written a piece at a time, and the lingering close after
an early answer.

Everything in the service that relies on aiohttp below its documented API is
here, each use with the releases it was checked against; ``pyproject.toml``
pins the service to those releases.
"""
import asyncio
import logging
import resource

from aiohttp import payload, web
# Internal names, checked against aiohttp 3.8.6, 3.13.5 and 3.14.5.
from aiohttp.http_exceptions import HttpProcessingError
from aiohttp.web_protocol import RequestHandler, RequestPayloadError

logger = logging.getLogger("velqor.report_service")

# Defaults of the connection limits. A connection under TLS holds about 300 KB,
# so one address can hold about 40 MB at most; the overall limit is lowered
# further to what the descriptor limit allows (see connection_limit).
DEFAULT_MAX_CONNECTIONS = 1024
DEFAULT_MAX_CONNECTIONS_PER_ADDRESS = 128
# Descriptors kept for everything but connections: the standard streams, the
# listening socket, the event loop's, certificate and log files, and three
# (the document file, its -wal and -shm) for each thread that opens the store.
_RESERVED_DESCRIPTORS = 64
_DESCRIPTORS_PER_STORE_THREAD = 3
# At most one warning per this many seconds about refused connections.
_WARNING_INTERVAL = 10.0
# After a failed accept (out of descriptors or memory), accepting resumes after this long.
_ACCEPT_RETRY_SECONDS = 0.1
WRITE_BYTES = 1 << 16

# Errors of a request body that ended or broke on the way.
BODY_ERRORS = (ConnectionError, HttpProcessingError, RequestPayloadError)


def connection_limit(requested, store_threads):
    """``requested`` lowered so that the connections, with the descriptors the
    service needs besides, stay below the process's descriptor limit."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return requested
    room = soft - _RESERVED_DESCRIPTORS - _DESCRIPTORS_PER_STORE_THREAD * store_threads
    if room < 1:
        raise ValueError("the descriptor limit of %d (ulimit -n) leaves no room for connections: "
                         "the service needs %d besides" % (soft, soft - room))
    return min(requested, room)


# ------------------------------------------------------------ answers

class Pieces(payload.Payload):
    """A body written a piece at a time, each waiting until the connection can
    take it: a client that does not read then holds up the writing, which has a
    deadline, rather than leaving the whole body in the transport's buffer."""

    def __init__(self, body):
        payload.Payload.__init__(self, body)
        self._size = len(body)

    async def write(self, writer):
        # Payload._value and _size: checked against aiohttp 3.8.6, 3.13.5 and 3.14.5.
        whole = memoryview(self._value)
        for start in range(0, len(whole), WRITE_BYTES):
            await writer.write(whole[start:start + WRITE_BYTES])

    def decode(self, encoding="utf-8", errors="strict"):
        return bytes(self._value).decode(encoding, errors)


def connection_of(request):
    """The connection (its peer, deadline and state) that ``request`` arrived on."""
    # BaseRequest.protocol, our RequestHandler: checked against aiohttp 3.8.6, 3.13.5 and 3.14.5.
    return request.protocol.connection


async def send_continue(request):
    """Asks the client for its body (``Expect: 100-continue``)."""
    # request.writer: checked against aiohttp 3.8.6, 3.13.5 and 3.14.5.
    connection_of(request).body_invited = True
    await request.writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")


async def discard_rest(request, max_bytes, seconds, idle_seconds):
    """Reads and drops what is left of the request's body after an answer
    that left it unread: ``max_bytes`` and ``seconds`` at most, and no longer
    than ``idle_seconds`` without a byte (a client that waits for the answer
    before it sends). A client such as ``requests`` sends its whole body
    before it reads: closing with its bytes unread would reset the connection
    under it, and it would see a broken connection instead of the answer
    waiting for it. aiohttp's own lingering close (``lingering_time``, turned
    off here) has no bound in bytes nor on a silent client."""
    content = request.content
    if request.transport is None or content.is_eof() or not connection_of(request).body_invited:
        return  # the connection is gone, the body is whole, or the client was never asked for it
    loop = asyncio.get_event_loop()
    end = loop.time() + seconds
    discarded = 0
    try:
        while discarded < max_bytes and not content.is_eof():
            left = end - loop.time()
            if left <= 0:
                break
            chunk = await asyncio.wait_for(content.readany(), min(left, idle_seconds))
            if not chunk:
                break
            discarded += len(chunk)
    except (asyncio.TimeoutError,) + BODY_ERRORS:
        pass
    logger.debug("%s: %d bytes of an unread body dropped", connection_of(request).peer, discarded)


# ------------------------------------------------------------ connections

class _OccasionalWarning(object):
    """A WARNING at most once per interval, with how often its cause happened
    since the previous one: a crowd costs a few lines of log, not one each."""

    def __init__(self, text, counted):
        self._text = text + " (%d " + counted + " since the previous such warning)"
        self._count = 0
        self._next = None

    def note(self, now, *args):
        self._count += 1
        if self._next is None or now >= self._next:
            logger.warning(self._text, *(args + (self._count,)))
            self._count = 0
            self._next = now + _WARNING_INTERVAL


class Listener(object):
    """Accepts the connections of one running service on its event loop and
    keeps them under two limits: over ``max_per_address`` from one address,
    a connection is closed at once after its accept, before TLS takes any
    memory; at ``max_connections`` in all, accepting pauses until one closes,
    so that new clients wait in the listen queue rather than exhaust the
    process's descriptors.

    Our own accept loop rather than ``loop.create_server``: asyncio's server
    logs a traceback for every accept that fails, and cannot pause or refuse
    before TLS.
    """

    def __init__(self, loop, listening, tls_context, request_timeout, handle_request, error_response,
                 max_connections, max_per_address, max_request_line, read_bytes):
        self.loop = loop
        # (status, message) -> the JSON answer of a refusal that aiohttp makes (a malformed head).
        self.error_response = error_response
        self._http_settings = dict(keepalive_timeout=request_timeout, max_line_size=max_request_line,
                                   read_bufsize=read_bytes)
        self.tls_context = tls_context
        self.request_timeout = request_timeout
        self.max_connections = max_connections
        self.max_per_address = max_per_address
        self.connections = set()
        self._listening = listening
        self._per_address = {}
        self._room = asyncio.Event()
        self._crowded = _OccasionalWarning("connections refused: over %d at once from one address, the last from %s",
                                           "refused")
        self._full = _OccasionalWarning("at the limit of %d connections: accepting paused until one closes",
                                        "pauses")
        self._failed = _OccasionalWarning("cannot accept a connection: %s", "failed accepts")
        # aiohttp's low-level server: the connection handlers' manager.
        self.http = web.Server(handle_request)
        self._task = loop.create_task(self._accept())

    async def _accept(self):
        loop = self.loop
        while True:
            while len(self.connections) >= self.max_connections:
                self._full.note(loop.time(), self.max_connections)
                self._room.clear()
                await self._room.wait()
            try:
                raw, address = await loop.sock_accept(self._listening)
            except OSError as exc:
                # Out of descriptors or memory: accepting again at once would fail again.
                self._failed.note(loop.time(), exc)
                await asyncio.sleep(_ACCEPT_RETRY_SECONDS)
                continue
            peer = str(address[0])
            if self._per_address.get(peer, 0) >= self.max_per_address:
                raw.close()
                self._crowded.note(loop.time(), self.max_per_address, peer)
            else:
                connection = _Connection(self, peer)
                try:
                    await loop.connect_accepted_socket(lambda: connection, raw)
                except OSError as exc:
                    logger.info("%s: connection lost at its accept: %s", peer, exc)
                    connection.forget()
                    raw.close()
            # sock_accept does not yield while connections are waiting: others' turn.
            await asyncio.sleep(0)

    def _track(self, connection):
        self.connections.add(connection)
        self._per_address[connection.peer] = self._per_address.get(connection.peer, 0) + 1

    def _release(self, connection):
        if connection not in self.connections:
            return
        self.connections.discard(connection)
        left = self._per_address[connection.peer] - 1
        if left:
            self._per_address[connection.peer] = left
        else:
            del self._per_address[connection.peer]
        self._room.set()

    def http_handler(self, connection):
        # RequestHandler's keywords: checked against aiohttp 3.8.6, 3.13.5 and 3.14.5.
        # aiohttp's own lingering close is off: discard_rest does it, bounded in bytes too.
        return _HTTPConnection(self.http, connection, loop=self.loop, access_log=None, lingering_time=0,
                               auto_decompress=False, **self._http_settings)

    async def shutdown(self, grace_seconds):
        """Stops accepting, gives the requests under way ``grace_seconds``, cuts the rest."""
        self._task.cancel()
        await asyncio.gather(self._task, return_exceptions=True)
        self.loop.remove_reader(self._listening.fileno())
        # Clients that come now are refused, rather than left in the listen queue.
        self._listening.close()
        for connection in list(self.connections):
            if not connection.request_started:
                connection.abort()
        await self.http.shutdown(grace_seconds)
        # What is left (a TLS close waiting for its peer, a handshake) is cut.
        for connection in list(self.connections):
            connection.abort()
        for _ in range(3):
            await asyncio.sleep(0)
        # Tasks still waiting (a handshake, a handler) end here, not when the loop is closed.
        waiting = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
        for task in waiting:
            task.cancel()
        await asyncio.gather(*waiting, return_exceptions=True)


class _Connection(asyncio.Protocol):
    """One TCP connection from its accept until aiohttp's handler takes it
    over after the TLS handshake; afterwards the record of its deadline.

    TLS is started here rather than by the listening socket, so that the raw
    connection is known from the first moment and can be cut at the deadline
    or on stop, whatever stage it is in.
    """

    def __init__(self, listener, peer):
        self.listener = listener
        self.peer = peer
        self._raw = None
        self._timer = None
        self._task = None
        self._tls_started = False
        self._early = []  # what TLS delivered before aiohttp took over
        self._lost = False
        self.deadline = None
        self.request_started = False
        # Once the head of the final answer is on its way, no other answer can be sent.
        self.answer_started = False
        # False while the client waits for "100 Continue" before it sends its body.
        self.body_invited = True
        listener._track(self)

    def connection_made(self, transport):
        listener = self.listener
        loop = listener.loop
        # Not paused here: start_tls, which runs before the transport's first
        # read, pauses it while it puts TLS in place (pausing earlier would let
        # Python 3.7 deliver the ClientHello here, lost).
        self._raw = transport
        self.deadline = loop.time() + listener.request_timeout
        self._timer = loop.call_at(self.deadline, self._expire)
        # Kept: the loop holds its tasks only weakly.
        self._task = loop.create_task(self._handshake())

    async def _handshake(self):
        listener = self.listener
        self._tls_started = True
        try:
            tls = await listener.loop.start_tls(self._raw, self, listener.tls_context, server_side=True,
                                                ssl_handshake_timeout=listener.request_timeout)
        except (OSError, asyncio.TimeoutError) as exc:
            logger.info("%s: TLS handshake failed: %s", self.peer, exc or type(exc).__name__)
            self.abort()
            return
        if tls is None or self._lost:
            self.abort()
            return
        # The hand-over of a transport to a RequestHandler, and data fed to it:
        # checked against aiohttp 3.8.6, 3.13.5 and 3.14.5.
        http = listener.http_handler(self)
        tls.set_protocol(http)
        http.connection_made(tls)
        for data in self._early:
            http.data_received(data)
        self._early = None

    def data_received(self, data):
        if not self._tls_started:
            # Bytes before TLS: not from a client of ours.
            self.abort()
            return
        # Between the handshake and the hand-over.
        self._early.append(data)

    def eof_received(self):
        return False

    def connection_lost(self, exc):
        self._lost = True
        self.forget()

    def begin_request(self, expects_continue):
        """The head has arrived: the request handler keeps the deadline from here."""
        self.request_started = True
        self.body_invited = not expects_continue
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None

    def _expire(self):
        self._timer = None
        if not self.request_started:
            logger.info("%s: no whole request within %g seconds: connection closed",
                        self.peer, self.listener.request_timeout)
            self.abort()

    def abort(self):
        self.forget()
        if self._raw is not None:
            self._raw.abort()

    def forget(self):
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self.listener._release(self)


class _HTTPConnection(RequestHandler):
    """aiohttp's handler of one connection: refusals of its own (a malformed
    head) are answered in JSON like every other, and logged in one line."""

    def __init__(self, manager, connection, **settings):
        RequestHandler.__init__(self, manager, **settings)
        self.connection = connection

    def connection_lost(self, exc):
        RequestHandler.connection_lost(self, exc)
        self.connection.forget()

    def handle_error(self, request, status=500, exc=None, message=None):
        # handle_error's signature and use: checked against aiohttp 3.8.6, 3.13.5 and 3.14.5.
        if self.connection.answer_started:
            logger.error("%s: the request failed after its answer began", self.connection.peer, exc_info=exc)
            raise ConnectionError("the answer is under way: no other can be sent")
        if status >= 500:
            logger.error("%s: the request failed", self.connection.peer, exc_info=exc)
            return self.connection.listener.error_response(status, "the request failed")
        # aiohttp's parser draws a picture under its message: one line is kept.
        text = " ".join((message or str(exc) or "malformed").split("\n\n")[0].split()).rstrip(":")
        text = "bad request: %s" % text
        logger.info("%s: %s -> %d", self.connection.peer, text, status)
        return self.connection.listener.error_response(status, text)
