"""The report service against crowds from one address: connections over the
limits, a stranger's bodies that would hold the memory budget, and uploads
refused before their body has arrived, which must still read their answer.
Attackers connect from 127.0.0.2, legitimate clients from 127.0.0.1 (both
loopback on Linux)."""
import concurrent.futures
import platform
import resource
import selectors
import socket
import threading
import time
from urllib.parse import quote

import pytest

from support.service_fixtures import (  # noqa: F401  (fixtures)
    FORM, TOKEN, form, idle_connections, post, read_document, request_head, run_service_command, service,
    service_process, start_service, stored_rows, tls, tls_connection)
from velqor.report_service import DEFAULT_MAX_BODY_BYTES
from velqor.report_service.server import LINGER_IDLE_SECONDS, LINGER_SECONDS

MiB = 1024 * 1024
STRANGER = "127.0.0.2"
# What the service may grow by while a stranger holds two bodies of 128 MiB.
# PyPy's collector frees the buffers a growing body leaves behind only at its
# next collection: measured up to 855 MiB there, 131 MiB on CPython.
STRANGER_MEMORY_BOUND = (512 if platform.python_implementation() == "CPython" else 1280) * MiB


def write_and_read_back(service, tls, document_id):
    """Seconds that a small write and its read-back took together; both must succeed."""
    started = time.monotonic()
    status, _, answer = post(service, tls, form(document_id=document_id))
    assert (status, answer["status"]) == (200, "success")
    status, _, stored = read_document(service, tls, "strategies", document_id)
    assert (status, stored["data"]) == (200, {"a": 1})
    return time.monotonic() - started


def closed_by_peer(connections, seconds):
    """How many of ``connections`` the other side closes (or resets) within ``seconds``."""
    closed = 0
    with selectors.DefaultSelector() as selector:
        for connection in connections:
            selector.register(connection, selectors.EVENT_READ)
        deadline = time.monotonic() + seconds
        while closed < len(connections) and time.monotonic() < deadline:
            for key, _ in selector.select(0.2):
                try:
                    data = key.fileobj.recv(1)
                except OSError:
                    data = b""
                if not data:
                    closed += 1
                selector.unregister(key.fileobj)
    return closed


# ---------------------------------------------------------------- connection limits

@pytest.mark.parametrize("limit", ["per address", "in all"])
def test_connections_over_a_limit_are_closed_or_kept_waiting_while_others_are_answered(tls, tmp_path, limit):
    settings = {"per address": dict(max_connections_per_address=4), "in all": dict(max_connections=4)}[limit]
    running = start_service(tls, tmp_path / "documents.sqlite3", **settings)
    crowd = idle_connections(running.address, 4)
    try:
        extra = idle_connections(running.address, 1)[0]
        crowd.append(extra)
        if limit == "per address":
            # Closed at once; others are served meanwhile.
            assert closed_by_peer([extra], 5) == 1
            write_and_read_back(running, tls, "meanwhile")
        else:
            # Accepting pauses: the connection waits in the listen queue until one closes.
            assert closed_by_peer([extra], 1) == 0
            waiting = threading.Thread(target=write_and_read_back, args=(running, tls, "after"), daemon=True)
            waiting.start()
            waiting.join(1)
            assert waiting.is_alive()
            crowd.pop(0).close()
            crowd.pop(0).close()  # one for the queued idle connection, one for the write
            waiting.join(10)
            assert not waiting.is_alive()
            assert [row[1] for row in stored_rows(running)] == ["after"]
    finally:
        for connection in crowd:
            connection.close()
        running.stop()


def test_the_limits_and_their_defaults_are_in_the_help(tmp_path):
    process = run_service_command(["--help"], tmp_path)
    out, _ = process.communicate(timeout=60)
    assert process.returncode == 0
    text = " ".join(out.split())
    assert "--max-connections N connections open at once" in text
    assert "(default 1024, lowered to what the descriptor limit, ulimit -n, allows)" in text
    assert "--max-connections-per-address N connections open at once from one client address" in text
    assert "(default 128)" in text


@pytest.mark.slow
def test_3000_idle_connections_from_one_address_leave_writes_answered_within_3_s(service_process, tls):
    """At ulimit -n 1024, with default settings: the memory and the log grow
    little, and no traceback is written for the connections refused."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 3500:
        pytest.skip("this process may open %d descriptors, and the crowd needs 3,000" % hard)
    if soft != resource.RLIM_INFINITY and soft < 3500:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard) if hard != resource.RLIM_INFINITY else 4096,
                                                     hard))
    running = service_process(descriptors=1024)
    write_and_read_back(running, tls, "before")
    memory_before, log_before = running.peak_memory_bytes(), running.log_bytes()
    crowd, made = [], threading.Event()

    def make_crowd():
        try:
            crowd.extend(idle_connections(running.address, 3000))
        finally:
            made.set()

    maker = threading.Thread(target=make_crowd, daemon=True)
    maker.start()
    try:
        took = []
        # While the crowd is being made, and for a while once it is there.
        while not made.is_set() or len(took) < 20:
            took.append(write_and_read_back(running, tls, "probe %d" % len(took)))
        maker.join()
        assert len(crowd) == 3000
        assert max(took) < 3.0, took
        # All but the first connections of the crowd were closed at once.
        assert closed_by_peer(crowd, 10) >= 3000 - 128 - 10
        write_and_read_back(running, tls, "after")
    finally:
        maker.join(60)
        for connection in crowd:
            connection.close()
    assert running.peak_memory_bytes() - memory_before <= 256 * MiB
    grown = running.log_bytes() - log_before
    log = running.log()
    assert grown <= MiB and "Traceback" not in log
    assert "connections refused: over 128 at once from one address, the last from 127.0.0.2" in log
    assert "the descriptor limit (ulimit -n) allows no more" in log


# ---------------------------------------------------------------- a stranger's bodies

@pytest.mark.slow
def test_a_strangers_two_silent_bodies_do_not_keep_writes_from_other_addresses_out(service_process, tls):
    """Two unauthenticated bodies announced at --max-body-bytes less one byte
    (default settings), sent but for their last byte, then silence."""
    running = service_process()
    write_and_read_back(running, tls, "before")
    memory_before = running.peak_memory_bytes()
    length = DEFAULT_MAX_BODY_BYTES - 1
    body = memoryview(b"data=" + b"x" * (length - len(b"data=") - 1))
    held = []
    try:
        for _ in range(2):
            connection = tls_connection(running, tls, timeout=60, source=STRANGER)
            held.append(connection)
            try:
                connection.sendall(request_head("Content-Length: %d" % length) + bytes(body[:1 << 20]))
                connection.sendall(body[1 << 20:])
            except OSError:
                pass  # refused, and the rest no longer read
        time.sleep(1)  # what was sent has arrived
        for number in range(5):
            assert write_and_read_back(running, tls, "meanwhile %d" % number) < 3.0
    finally:
        for connection in held:
            connection.close()
    assert running.peak_memory_bytes() - memory_before <= STRANGER_MEMORY_BOUND


# ---------------------------------------------------------------- answers before the body

def large_form(megabytes):
    """(the form of an authenticated upload of ``megabytes`` MB, the JSON text of its data)."""
    tail = ("&api_token=%s&collection=strategies&document_id=large" % quote(TOKEN)).encode("ascii")
    size = megabytes * 1000 * 1000 - len(b"data=%22%22") - len(tail)
    return b"data=%22" + b"x" * size + b"%22" + tail, '"' + "x" * size + '"'


class PausingBody(object):
    """A body that ``requests`` sends from a file, with one pause of
    ``seconds`` half-way, as over a slower network."""

    def __init__(self, body, seconds):
        self._body, self._seconds, self._sent = body, seconds, 0

    def __len__(self):
        return len(self._body)

    def read(self, size=-1):
        size = len(self._body) - self._sent if size < 0 else size
        if self._sent < len(self._body) // 2 <= self._sent + size:
            time.sleep(self._seconds)
        piece = self._body[self._sent:self._sent + size]
        self._sent += len(piece)
        return piece


@pytest.mark.parametrize("method, path, status, message", [
    ("POST", "/write_database", 413, "over the limit of 4194304 bytes"),
    ("POST", "/nowhere", 404, "no such resource"),
    ("PUT", "/write_database", 405, "takes POST, not PUT"),
])
def test_a_client_that_sends_its_whole_body_before_reading_gets_an_early_answer(
        tls, tmp_path, method, path, status, message):
    """Answered before the body (8 MB, more than the connection's buffers
    hold, less than what is drained) has arrived,
    and read by the client once it has sent it, after a pause on the way."""
    requests = pytest.importorskip("requests")
    running = start_service(tls, tmp_path / "documents.sqlite3", max_body_bytes=4 * MiB)
    try:
        answer = requests.request(method, running.url + path, data=PausingBody(large_form(8)[0], 1.5),
                                  headers=FORM, verify=tls.ca_file, timeout=60)
        assert answer.status_code == status and message in answer.json()["message"]
    finally:
        running.stop()


@pytest.mark.slow
@pytest.mark.parametrize("client, seconds", [("silent", LINGER_IDLE_SECONDS), ("trickling", LINGER_SECONDS)])
def test_the_drain_after_an_early_answer_ends_when_the_client_falls_silent_or_in_time(
        service, tls, client, seconds):
    """A body of 1 MB announced to a path that does not exist: refused at
    once; its body is then waited for, but not for ever."""
    with tls_connection(service, tls, timeout=30) as connection:
        connection.sendall(request_head("Content-Length: 1000000").replace(b"/write_database", b"/nowhere"))
        answered = time.monotonic()
        connection.settimeout(0.5)
        received = b""
        while time.monotonic() - answered < seconds + 10:
            try:
                piece = connection.recv(65536)
            except socket.timeout:
                piece = None
            except OSError:
                break
            if piece == b"":
                break
            received += piece or b""
            if client == "trickling":
                try:
                    connection.sendall(b"x")
                except OSError:
                    break
        took = time.monotonic() - answered
    assert received.startswith(b"HTTP/1.1 404 ")
    assert seconds - 1 <= took <= seconds + 5


@pytest.mark.slow
def test_eight_58_mb_uploads_at_once_each_get_200_or_503_never_a_broken_connection(service_process, tls):
    requests = pytest.importorskip("requests")
    running = service_process()
    body, data = large_form(58)

    def upload(number):
        answer = requests.post("https://%s/write_database" % running.host_setting, data=body, headers=FORM,
                               verify=tls.ca_file, timeout=120)
        return answer.status_code, answer.json()

    statuses = []
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for _ in range(3):  # it failed on some runs only
            for status, answer in pool.map(upload, range(8)):
                assert status in (200, 503), answer
                statuses.append(status)
    # Both kinds of answer were given, the refusals before their body had arrived.
    assert set(statuses) == {200, 503}
    [row] = stored_rows(running)
    assert (row[1], row[3]) == ("large", data)
