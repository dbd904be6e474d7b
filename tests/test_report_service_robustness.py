"""The report service run as its command line, against clients that try to
hold it up or wear it down: slow and idle connections, a stop while they are
there, large bodies, too many bodies at once, clients that leave early; and
its files and start-up errors."""
import json
import os
import socket
import ssl
import stat
import struct
import threading
import time

import pytest

from support.service_fixtures import (  # noqa: F401  (fixtures)
    CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, TOKEN, Crowd, client_context, form, post, read_document,
    request_head, refused_command, service_process, stored_rows, tls, tls_connection, without_capabilities)
from velqor.report_service.store import DocumentStore

MiB = 1024 * 1024


@pytest.mark.slow
def test_slow_and_idle_clients_do_not_stop_others_from_being_answered(service_process, tls):
    running = service_process()
    crowd = Crowd(running.address, tls, idle=8, trickling=30)
    try:
        for number in range(10):
            document_id = "probe %d" % number
            status, _, answer = post(running, tls, form(document_id=document_id))
            assert (status, answer["status"]) == (200, "success")
            assert read_document(running, tls, "strategies", document_id)[0] == 200
        # The probes were answered while every slow client was still there.
        assert crowd.cut == set()
    finally:
        crowd.close()


def client_hello(tls):
    """The first bytes a TLS client sends."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    handshake = client_context(tls).wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    with pytest.raises(ssl.SSLWantReadError):
        handshake.do_handshake()
    return outgoing.read()


def trickle_until_cut(connection, payload, interval=0.25):
    """Sends ``payload`` one byte per ``interval``; returns what the service
    answered once it closed the connection, or None if it never did."""
    connection.settimeout(interval)
    received = b""
    for byte in payload:
        try:
            connection.sendall(bytes([byte]))
        except OSError:
            return received
        try:
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    return received
                received += chunk
        except socket.timeout:
            continue
        except OSError:
            return received
    return None


@pytest.mark.slow
@pytest.mark.parametrize("stage", ["TLS handshake", "head", "body"])
def test_a_request_has_one_deadline_for_its_handshake_head_and_body(service_process, tls, stage):
    running = service_process("--request-timeout", "2")
    # Each trickle lasts 20 s, ten times the deadline.
    if stage == "TLS handshake":
        connection = socket.create_connection(running.address, timeout=10)
        payload = client_hello(tls)[:80]
    else:
        connection = tls_connection(running, tls)
        head = request_head("Content-Length: 1000")
        if stage == "head":
            payload = head[:80]
        else:
            connection.sendall(head)
            payload = b"x" * 80
    with connection:
        answer = trickle_until_cut(connection, payload)
    assert answer is not None, "the service waited for the whole trickle"
    if stage == "body":
        assert answer.startswith(b"HTTP/1.1 408 ")
        assert b"the request did not arrive whole within 2 seconds" in answer
    assert post(running, tls, form())[0] == 200


@pytest.mark.slow
def test_sigterm_under_slow_clients_stops_the_service_soon_and_keeps_every_answered_write(
        service_process, tls):
    running = service_process()
    acknowledged, stop_writing = [], threading.Event()

    def write():
        for number in range(1000):
            if stop_writing.is_set():
                return
            try:
                status, _, _ = post(running, tls, form(document_id="w%d" % number))
            except (OSError, ValueError):
                return
            if status == 200:
                acknowledged.append("w%d" % number)

    crowd = Crowd(running.address, tls, idle=8, trickling=30)
    # Bodies under way, never finished.
    bodies = [tls_connection(running, tls) for _ in range(4)]
    writer = threading.Thread(target=write, daemon=True)
    try:
        for connection in bodies:
            connection.sendall(request_head("Content-Length: 1000") + b"data=")
        writer.start()
        for _ in range(300):
            if len(acknowledged) >= 5:
                break
            time.sleep(0.1)
        assert len(acknowledged) >= 5
        # Within 10 s, though every slow client is still there.
        code, printed = running.stop(timeout=10)
        assert (code, printed.strip()) == (0, "stopped")
    finally:
        stop_writing.set()
        writer.join(30)
        crowd.close()
        for connection in bodies:
            connection.close()
    stored = {row[1] for row in stored_rows(running)}
    assert set(acknowledged) <= stored


@pytest.mark.slow
def test_an_unauthenticated_32_mib_body_is_refused_without_decoding_it(service_process, tls):
    running = service_process()
    assert post(running, tls, form())[0] == 200  # all that a write uses is loaded
    before = running.peak_memory_bytes()
    tail = b"&api_token=" + b"z" * 43 + b"&collection=strategies&document_id=s1"
    escapes = (32 * MiB - len(b"data=") - len(tail)) // 3
    body = b"data=" + b"%41" * escapes + b"A" * ((32 * MiB - len(tail) - 5) % 3) + tail
    assert len(body) == 32 * MiB
    status, _, answer = post(running, tls, body)
    assert (status, answer["message"]) == (401, "invalid API token")
    assert running.peak_memory_bytes() - before <= 512 * MiB


@pytest.mark.slow  # the service in a child process
def test_bodies_in_flight_share_a_budget_beyond_which_the_service_answers_503(service_process, tls):
    """Two bodies held at 900 kB each, from two other addresses (one address
    may hold only half), of a budget of 2 MiB (twice --max-body-bytes)."""
    running = service_process("--max-body-bytes", str(MiB))
    held = []
    try:
        for number in range(2):
            body = form(data=json.dumps("x" * 1000000), document_id="held %d" % number).encode("ascii")
            connection = tls_connection(running, tls, timeout=30, source="127.0.0.%d" % (number + 2))
            connection.sendall(request_head("Content-Length: %d" % len(body)) + body[:900000])
            held.append((connection, body[900000:]))
        # The service reads the held bodies as they come: once it has, a third goes over.
        for _ in range(100):
            status, _, answer = post(running, tls, form(data=json.dumps("y" * 400000), document_id="third"))
            if status != 200:
                break
            time.sleep(0.1)
        assert (status, answer.get("message")) == (503, "too many uploads at once; try again later")
        for connection, rest in held:
            connection.sendall(rest)
            assert connection.recv(65536).startswith(b"HTTP/1.1 200 ")
    finally:
        for connection, _ in held:
            connection.close()
    assert {"held 0", "held 1"} <= {row[1] for row in stored_rows(running)}


@pytest.mark.slow  # the service in a child process
def test_documents_being_sent_count_in_the_budget_and_are_cut_when_not_taken_in_time(service_process, tls):
    """Two reads of a 20 MiB document that are never taken hold 40 MiB of a
    budget of 48 MiB (twice --max-body-bytes) until their deadline."""
    running = service_process("--max-body-bytes", str(24 * MiB), "--request-timeout", "3")
    document = json.dumps("x" * 20 * MiB)
    assert post(running, tls, form(data=document, document_id="large"))[0] == 200
    held = []
    try:
        for _ in range(2):
            raw = socket.socket()
            # A small window, fixed (loopback's may grow to hold the whole answer).
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
            raw.settimeout(30)
            raw.connect(running.address)
            connection = client_context(tls).wrap_socket(raw, server_hostname="127.0.0.1")
            connection.sendall(b"GET /documents/strategies/large HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               b"Authorization: Bearer %s\r\n\r\n" % TOKEN.encode("ascii"))
            assert connection.recv(12) == b"HTTP/1.1 200"  # its answer is under way
            held.append(connection)
        status, _, answer = read_document(running, tls, "strategies", "large")
        assert (status, answer["message"]) == (503, "too many documents being sent at once; try again later")
        # The answers not taken are cut at their deadline, which frees the budget.
        for _ in range(100):
            status, _, answer = read_document(running, tls, "strategies", "large")
            if status == 200:
                break
            time.sleep(0.2)
        assert (status, answer["data"]) == (200, "x" * 20 * MiB)
        for connection in held:
            received = 0
            try:
                while True:
                    chunk = connection.recv(1 << 20)
                    if not chunk:
                        break
                    received += len(chunk)
            except OSError:
                pass
            assert received < len(document)
    finally:
        for connection in held:
            connection.close()


@pytest.mark.slow  # the service in a child process
def test_clients_that_leave_before_their_answer_leave_no_traceback_in_the_log(service_process, tls):
    running = service_process()
    large = json.dumps(["x" * 2 * MiB])
    assert post(running, tls, form(data=large, document_id="large"))[0] == 200
    body = form(document_id="left").encode("ascii")
    for request in (request_head("Content-Length: %d" % len(body)) + body,
                    b"GET /documents/strategies/large HTTP/1.1\r\nAuthorization: Bearer %s\r\n\r\n"
                    % TOKEN.encode("ascii")):
        for _ in range(5):
            connection = tls_connection(running, tls)
            connection.sendall(request)
            # Closed at once, with a reset: the answer finds nobody.
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            connection.close()
    assert post(running, tls, form(document_id="after"))[0] == 200
    assert running.stop()[0] == 0
    log = running.log()
    assert "Traceback" not in log and " ERROR " not in log


@pytest.mark.slow  # the service in a child process
@pytest.mark.parametrize("umask", [0o000, 0o022])
@pytest.mark.parametrize("folder", ["existing", "made by the service", "with files left open to all"])
def test_the_document_files_are_private_whatever_the_umask(service_process, tls, tmp_path, umask, folder):
    if folder == "made by the service":
        database = tmp_path / "new" / "deeper" / "documents.sqlite3"
    else:
        (tmp_path / "shared").mkdir(mode=0o755)
        database = tmp_path / "shared" / "documents.sqlite3"
    if folder == "with files left open to all":  # as an earlier version made them
        for suffix in ("", "-wal", "-shm"):
            os.close(os.open(str(database) + suffix, os.O_CREAT | os.O_WRONLY, 0o644))
            os.chmod(str(database) + suffix, 0o644)
    running = service_process(database=database, umask=umask)
    assert post(running, tls, form())[0] == 200
    modes = {suffix: stat.S_IMODE(os.stat(str(database) + suffix).st_mode) for suffix in ("", "-wal", "-shm")}
    assert modes == {"": 0o600, "-wal": 0o600, "-shm": 0o600}
    assert running.log().count("made readable by its owner only") == (folder == "with files left open to all")
    if folder == "made by the service":
        for made in (tmp_path / "new", tmp_path / "new" / "deeper"):
            assert stat.S_IMODE(made.stat().st_mode) == 0o700


def folder_in_its_place(tmp_path):
    (tmp_path / "documents.sqlite3").mkdir()
    return tmp_path / "documents.sqlite3", "it is a folder"


def under_a_plain_file(tmp_path):
    (tmp_path / "plain").write_text("not a folder\n")
    return tmp_path / "plain" / "documents.sqlite3", "%s is not a folder" % (tmp_path / "plain")


def not_a_database(tmp_path):
    (tmp_path / "documents.sqlite3").write_bytes(b"not an SQLite file\n" * 100)
    (tmp_path / "documents.sqlite3").chmod(0o600)  # no warning about its mode
    return tmp_path / "documents.sqlite3", "it is not an SQLite database"


def read_only(tmp_path):
    database = tmp_path / "documents.sqlite3"
    DocumentStore(str(database)).close()  # a file the service would use
    database.chmod(0o400)
    return database, "attempt to write a readonly database"


def bound_by_file_modes():
    """A preexec_fn: when the tests run as root, the service loses the
    capabilities that pass over file modes, so that a read-only file is
    read-only to it. It keeps root's id: the interpreters live under /root,
    which other users cannot enter."""
    return without_capabilities(CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH)


@pytest.mark.slow  # the service in a child process
@pytest.mark.parametrize("unusable", [folder_in_its_place, under_a_plain_file, not_a_database, read_only])
def test_a_document_file_that_cannot_be_used_stops_the_start_with_one_line(tls, tmp_path, unusable):
    database, reason = unusable(tmp_path)
    err = refused_command(tls, tmp_path, [], bound_by_file_modes(), database)
    assert "cannot use the document file %s: %s" % (database, reason) in err


@pytest.mark.slow
def test_the_readme_example_uploads_its_dashboard_to_a_service_of_default_settings(
        service_process, tls, tmp_path, monkeypatch):
    for module in ("pandas", "requests", "ffn", "scipy"):
        pytest.importorskip(module)
    from velqor import data, driver, sample_market
    sample_market.generate_market(str(tmp_path / "market"))  # the default market
    monkeypatch.setenv(data.DATA_DIR_SETTING, str(tmp_path / "market"))
    running = service_process()
    monkeypatch.setenv("VELQOR_REPORT_HOST", running.host_setting)
    monkeypatch.setenv("VELQOR_REPORT_CA_BUNDLE", tls.ca_file)
    monkeypatch.setenv("VELQOR_API_TOKEN", TOKEN)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    monkeypatch.delenv("VELQOR_FORCED_STRATEGY_NAME", raising=False)

    # The README's example, uploaded with its MAE/MFE dashboard.
    close = data.get("etl:adj_close")
    position = (close.pct_change(20, fill_method=None) > 0.1).astype(float)
    report = driver.backtest(position, trade_at="close", stop_loss=0.1, resample="W-FRI")
    answer = report.upload(pelvar_charts=True)

    assert answer.get("status") == "success", answer
    assert answer["document_id"] == "未命名"
    [row] = stored_rows(running)
    assert len(row[3]) > 32 * MiB
    assert json.loads(row[3])["pelvar_plotly_html"].startswith("<div")
    assert running.peak_memory_bytes() < 1536 * MiB
