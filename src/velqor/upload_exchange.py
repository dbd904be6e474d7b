"""The POST of Report.upload and its answer, bounded as a whole.

requests bounds each read of a socket, not the whole exchange: a server that
trickles its answer would hold the caller for as long as it likes. So the POST
runs on a daemon thread of its own and the caller waits for it up to the
timeout. That thread runs Python code only: one still blocked when the
interpreter exits is ended by unwinding its stack, which native frames holding
Python objects would not survive. The native report reads this module at each
upload, so it adds no import of its own.
"""
import socket
import threading

#: The answer is read, decompressed, up to this size; a larger one, or a small
#: one that inflates, is dropped unread rather than held.
ANSWER_LIMIT_BYTES = 16 << 20
# Pieces of the raw answer are decompressed one at a time, and deflate inflates
# at most about 1000-fold: small pieces keep one of them near the limit.
_PIECE_BYTES = 16 << 10


def exchange(requests, url, options):
    """POSTs with ``requests.post(url, **options)`` and returns the answer's
    text, or ``{"status": "error", "message": ...}`` for an answer over the
    limit. ``options["timeout"]`` bounds each socket operation (requests) and
    the exchange as a whole: past it, ``requests.exceptions.Timeout`` is
    raised. An error of the POST itself is raised as it is."""
    timeout = options["timeout"]
    post = _Post()
    worker = threading.Thread(target=post.run, name="velqor-upload", args=(requests.post, url, options),
                              daemon=True)  # one left behind cannot hold up the exit
    worker.start()
    done = False
    try:
        done = post.finished.wait(timeout)
    finally:  # KeyboardInterrupt, for one, abandons it too
        if not done:
            post.abandon()
    if not done:
        raise requests.exceptions.Timeout("timed out: no complete answer from %s within %s s (VELQOR_REPORT_TIMEOUT)"
                                          % (url, timeout))
    if post.error is not None:
        raise post.error
    if post.response is None:
        return {"status": "error",
                "message": "the report service's answer is over %d MiB (decompressed); it was not read"
                           % (ANSWER_LIMIT_BYTES >> 20)}
    return post.response.text


class _Post(object):
    """One POST, shared by the caller and the thread that makes it."""

    def __init__(self):
        self.finished = threading.Event()
        self.response = None  # the answer, read whole; None when over the limit
        self.error = None
        self._lock = threading.Lock()  # orders abandon() and the answer's arrival and close
        self._abandoned = False
        self._socket = None  # while the answer's body is read, a duplicate of its socket

    def run(self, post, url, options):
        try:
            response = post(url, **options)
            try:
                with self._lock:
                    if self._abandoned:
                        return
                    self._socket = _duplicate(response)
                pieces, size = [], 0
                for piece in response.iter_content(_PIECE_BYTES):
                    size += len(piece)
                    if size > ANSWER_LIMIT_BYTES:
                        return
                    pieces.append(piece)
                # where requests keeps a body it has read: `text` decodes it as for any answer
                response._content = b"".join(pieces)
                self.response = response
            finally:
                with self._lock:
                    if self._socket is not None:
                        self._socket.close()
                        self._socket = None
                    response.close()
        except BaseException as error:
            self.error = error
        finally:
            self.finished.set()

    def abandon(self):
        """Gives the POST up, and lets go of its connection once its answer is
        under way: shutting the socket down ends the read blocked on it, and
        the thread with it. Before that the connection is requests' own, out
        of reach: a server trickling the answer's head keeps the thread (and
        the form) until it stops or leaves one read waiting out the timeout."""
        with self._lock:
            self._abandoned = True
            if self._socket is not None:
                try:
                    self._socket.shutdown(socket.SHUT_RDWR)
                except OSError:  # closed by the server already
                    pass


def _duplicate(response):
    """A socket of our own on the connection of `response`, whose answer's head
    has come: shutting it down reaches the connection whatever requests does
    with its own descriptor meanwhile, which may be closed and reused. None
    when the answer has no body left to read."""
    try:
        return socket.fromfd(response.raw.fileno(), socket.AF_INET, socket.SOCK_STREAM)
    except (OSError, AttributeError):  # AttributeError: http.client let go of its socket
        return None
