"""The report service over real HTTPS on 127.0.0.1: storing, replacing and
reading documents, one id space per token, refusals, many clients at once,
and the command line."""
import json
import os
import signal
import sqlite3
import threading

import pytest

from support.service_fixtures import (  # noqa: F401  (fixtures)
    FORM, OTHER_TOKEN, TOKEN, call, document_path, form, post, read_document, request_head,
    run_service_command, service, service_process, start_service, stored_rows, tls, tls_connection)
from velqor.report_service import DEFAULT_MAX_BODY_BYTES
from velqor.report_service.server import MAX_REQUEST_LINE
from velqor.report_service.store import PIECE_BYTES
from velqor.report_service.tokens import token_digest

def test_a_document_is_stored_replaced_and_read_back_by_its_own_token_only(service, tls):
    document_id = "動能/月 1"  # a slash and text outside ASCII survive the path
    first = json.dumps({"stats": {"cagr": float("nan")}, "n": 1})
    status, _, answer = post(service, tls, form(data=first, document_id=document_id))
    assert status == 200
    assert answer["status"] == "success" and answer["replaced"] is False
    assert answer["document_id"] == document_id

    second = json.dumps({"n": 2, "text": "未命名"})
    status, _, answer = post(service, tls, form(data=second, document_id=document_id))
    assert (status, answer["replaced"]) == (200, True)
    [row] = stored_rows(service)
    assert row[:4] == ("strategies", document_id, token_digest(TOKEN), second)
    folder = os.path.dirname(service.documents.path)
    for name in os.listdir(folder):  # the file, its WAL and shared memory: no token anywhere
        with open(os.path.join(folder, name), "rb") as file:
            assert TOKEN.encode("ascii") not in file.read()

    status, _, stored = read_document(service, tls, "strategies", document_id)
    assert status == 200
    assert stored["data"] == json.loads(second)
    assert stored["received_at"] == row[4]

    # Another token does not see it.
    status, _, answer = read_document(service, tls, "strategies", document_id, token=OTHER_TOKEN)
    assert (status, answer["status"]) == (404, "error")
    assert stored_rows(service) == [row]


def test_each_token_has_an_id_space_of_its_own(service, tls):
    """Two tokens store the same id; neither answer tells that the other holds it."""
    mine, theirs = json.dumps({"by": "mine"}), json.dumps({"by": "theirs"})
    answers = [post(service, tls, form(data=data, api_token=token, document_id="未命名"))
               for data, token in ((mine, TOKEN), (theirs, OTHER_TOKEN))]
    for status, _, answer in answers:
        assert (status, answer["status"], answer["replaced"]) == (200, "success", False)
    assert sorted(answers[0][2]) == sorted(answers[1][2])
    for data, token in ((mine, TOKEN), (theirs, OTHER_TOKEN)):
        status, _, stored = read_document(service, tls, "strategies", "未命名", token=token)
        assert (status, stored["data"]) == (200, json.loads(data))
    status, _, answer = post(service, tls, form(data=mine, document_id="未命名"))
    assert (status, answer["replaced"]) == (200, True)
    assert sorted((row[2], row[3]) for row in stored_rows(service)) == sorted(
        [(token_digest(TOKEN), mine), (token_digest(OTHER_TOKEN), theirs)])


# The layouts of the document file before each token had an id space of its
# own (1), and before each text was kept in pieces (2).
EARLIER_SCHEMAS = {1: """
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS documents (
    collection  TEXT NOT NULL,
    document_id TEXT NOT NULL,
    owner       TEXT NOT NULL,
    data        TEXT NOT NULL,
    received_at TEXT NOT NULL,
    PRIMARY KEY (collection, document_id)
);
PRAGMA user_version=1;
""", 2: """
PRAGMA journal_mode=WAL;
CREATE TABLE documents (
    collection  TEXT NOT NULL,
    document_id TEXT NOT NULL,
    owner       TEXT NOT NULL,
    data        TEXT NOT NULL,
    received_at TEXT NOT NULL,
    PRIMARY KEY (owner, collection, document_id)
);
PRAGMA user_version=2;
"""}


@pytest.mark.parametrize("schema", sorted(EARLIER_SCHEMAS))
def test_a_document_file_of_an_earlier_layout_is_migrated_in_place(tls, tmp_path, schema):
    database = tmp_path / "documents.sqlite3"
    # Over two pieces of text, whose cuts fall inside two-byte characters.
    large = json.dumps({"text": "é" * (PIECE_BYTES + 7)}, ensure_ascii=False)
    earlier = [("strategies", "未命名", token_digest(TOKEN), '{"n": 1}', "2024-01-02T03:04:05+00:00"),
               ("strategies", "s2", token_digest(OTHER_TOKEN), '{"n": 2}', "2024-01-03T03:04:05+00:00"),
               ("notes", "未命名", "f" * 64, '{"n": 3}', "2024-01-04T03:04:05+00:00"),
               ("notes", "large", token_digest(TOKEN), large, "2024-01-05T03:04:05+00:00")]
    with sqlite3.connect(str(database)) as db:
        db.executescript(EARLIER_SCHEMAS[schema])
        db.executemany("INSERT INTO documents VALUES (?, ?, ?, ?, ?)", earlier)
    running = start_service(tls, database)
    try:
        assert sorted(stored_rows(running)) == sorted(earlier)
        status, _, stored = read_document(running, tls, "strategies", "s2", token=OTHER_TOKEN)
        assert (status, stored["data"], stored["received_at"]) == (200, {"n": 2}, earlier[1][4])
        assert read_document(running, tls, "notes", "large")[2]["data"] == json.loads(large)
        # The id that TOKEN holds is free for OTHER_TOKEN.
        status, _, answer = post(running, tls, form(api_token=OTHER_TOKEN, document_id="未命名"))
        assert (status, answer["replaced"]) == (200, False)
        assert read_document(running, tls, "strategies", "未命名")[2]["data"] == {"n": 1}
        assert len(stored_rows(running)) == 5
    finally:
        running.stop()
    with sqlite3.connect(str(database)) as db:
        assert db.execute("PRAGMA user_version").fetchone() == (3,)
        assert sorted(row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")) == [
            "document_pieces", "documents"]


@pytest.mark.parametrize("method, path, body, headers, status, message", [
    ("POST", "/write_database", "", FORM, 400, "missing form fields: data, api_token, collection, document_id"),
    ("POST", "/write_database", form(data=None), FORM, 400, "missing form fields: data"),
    ("POST", "/write_database", form(data="{not json"), FORM, 400, "data is not JSON"),
    ("POST", "/write_database", form(data=""), FORM, 400, "data is not JSON"),
    ("POST", "/write_database", form(data='{"a": "\\x"}'), FORM, 400, "data is not JSON: an invalid escape at byte 7"),
    ("POST", "/write_database", form(data="[" * 513 + "]" * 513), FORM, 422, "nests deeper than 512 levels, the limit"),
    ("POST", "/write_database", form(data="[" + "0," * 10 ** 6 + "0]"), FORM, 422,
     "more than 1000000 JSON values, the limit"),
    ("POST", "/write_database", form(api_token="x" * 43), FORM, 401, "invalid API token"),
    ("POST", "/write_database", form(api_token=""), FORM, 401, "invalid API token"),
    ("POST", "/write_database", form(document_id=""), FORM, 400, "cannot be empty"),
    ("POST", "/write_database", form() + "&document_id=s2", FORM, 400, "more than once: document_id"),
    ("POST", "/write_database", form(document_id="x") + "%ff", FORM, 400, "not a valid form: document_id"),
    ("POST", "/write_database", "data=1&api_token", FORM, 400, "not a valid form: field 2 has no '='"),
    ("POST", "/write_database", form(), {"Content-Type": "application/json"}, 400, "form-encoded"),
    ("GET", "/write_database", None, {}, 405, "takes POST, not GET"),
    ("DELETE", "/documents/strategies/s1", None, {}, 405, "takes GET, not DELETE"),
    ("POST", "/nowhere", form(), FORM, 404, "no such resource: /nowhere"),
    ("GET", "/documents/strategies", None, {}, 404, "/documents/<collection>/<document_id>"),
    ("GET", "/documents/strategies/s1", None, {}, 401, "invalid API token"),
    ("GET", "/documents/strategies/s1", None, {"Authorization": "Bearer " + "y" * 40}, 401, "invalid API token"),
    ("GET", "/documents/strategies/none", None, {"Authorization": "Bearer " + TOKEN}, 404, "no document"),
    ("GET", "/documents/strategies/%ff", None, {"Authorization": "Bearer " + TOKEN}, 400, "UTF-8"),
])
def test_refused_requests_get_a_clear_json_answer_and_the_service_goes_on(
        service, tls, method, path, body, headers, status, message):
    got_status, got_headers, answer = call(service, tls, method, path, body=body, headers=headers)
    assert got_status == status
    assert answer["status"] == "error" and message in answer["message"]
    assert got_headers["Content-Type"] == "application/json; charset=utf-8"
    if status == 405:
        assert got_headers["Allow"] in ("GET", "POST")
    assert stored_rows(service) == []
    assert post(service, tls, form())[0] == 200


def test_a_failing_document_file_gives_503_and_the_service_goes_on(service, tls):
    with sqlite3.connect(service.documents.path) as db:
        db.execute("DROP TABLE documents")
    for method, path, body, headers in [("POST", "/write_database", form(), FORM),
                                        ("GET", document_path("strategies", "s1"), None,
                                         {"Authorization": "Bearer " + TOKEN})]:
        status, _, answer = call(service, tls, method, path, body=body, headers=headers)
        assert (status, answer["status"]) == (503, "error")
        assert "not available" in answer["message"]
    assert call(service, tls, "GET", "/write_database")[0] == 405


def read_until_closed(connection):
    """What the server sends until it closes the connection."""
    received = b""
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            return received
        received += chunk


def raw_exchange(service, tls, request, wait_for_answer=10):
    """Sends `request` bytes over TLS and returns (status, answer JSON) read until the server closes."""
    with tls_connection(service, tls, timeout=wait_for_answer) as connection:
        connection.sendall(request)
        received = read_until_closed(connection)
    head, _, body = received.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), json.loads(body.decode("utf-8"))


@pytest.mark.parametrize("request_bytes, status, message", [
    # Announced over the limit: answered at once, though no byte of the body was sent.
    (request_head("Content-Length: %d" % (DEFAULT_MAX_BODY_BYTES + 1)), 413,
     "over the limit of %d bytes" % DEFAULT_MAX_BODY_BYTES),
    (request_head("Transfer-Encoding: chunked") + b"5\r\nhello\r\n0\r\n\r\n", 411, "Content-Length"),
    (request_head(), 411, "a Content-Length is required"),
    (request_head("Content-Length: 5", "Content-Length: 7") + b"data=", 400, "Content-Length"),
    (request_head("Content-Length: -5"), 400, "Content-Length"),
    (request_head("Content-Length: \xb2") + b"x", 400, "Content-Length"),
    (b"GARBAGE\r\n\r\n", 400, "bad request"),
    (b"GET / HTTP/x.y\r\n\r\n", 400, "bad request"),
    (("GET /documents/strategies/%s HTTP/1.1\r\n\r\n" % ("x" * MAX_REQUEST_LINE)).encode("ascii"), 400,
     "bad request"),
])
def test_malformed_requests_are_refused_from_their_head(service, tls, request_bytes, status, message):
    got_status, answer = raw_exchange(service, tls, request_bytes)
    assert got_status == status
    assert answer["status"] == "error" and message in answer["message"]
    assert "\n" not in answer["message"]
    assert post(service, tls, form())[0] == 200


def test_expect_100_continue_is_answered_before_the_body(service, tls):
    body = form().encode("ascii")
    with tls_connection(service, tls) as connection:
        connection.sendall(request_head("Content-Length: %d" % len(body), "Expect: 100-continue"))
        assert connection.recv(65536) == b"HTTP/1.1 100 Continue\r\n\r\n"
        connection.sendall(body)
        assert connection.recv(65536).startswith(b"HTTP/1.1 200 ")
    # Over the limit: refused at once, without asking for the body.
    status, answer = raw_exchange(service, tls, request_head(
        "Content-Length: %d" % (DEFAULT_MAX_BODY_BYTES + 1), "Expect: 100-continue"))
    assert status == 413
    assert len(stored_rows(service)) == 1


def test_a_failure_after_100_continue_is_still_answered_with_500(service, tls, monkeypatch):
    def fail(*args):
        raise RuntimeError("an unforeseen failure")

    monkeypatch.setattr(service.documents, "put", fail)
    body = form().encode("ascii")
    with tls_connection(service, tls) as connection:
        connection.sendall(request_head("Content-Length: %d" % len(body), "Expect: 100-continue"))
        assert connection.recv(65536) == b"HTTP/1.1 100 Continue\r\n\r\n"
        connection.sendall(body)
        answer = read_until_closed(connection)
    head, _, text = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 500 ")
    assert json.loads(text.decode("utf-8")) == {"status": "error", "message": "the request failed"}


def test_an_id_is_stored_only_when_its_path_fits_a_request_line(service, tls):
    """The longest id that can be read back is stored; one byte longer is refused."""
    room = MAX_REQUEST_LINE - len("GET /documents/strategies/ HTTP/1.1")
    longest = "é" * (room // 6) + "x" * (room % 6)  # é takes six bytes percent-encoded
    status, _, answer = post(service, tls, form(document_id=longest))
    assert (status, answer["document_id"]) == (200, longest)
    status, _, stored = read_document(service, tls, "strategies", longest)
    assert (status, stored["document_id"]) == (200, longest)
    status, _, answer = post(service, tls, form(document_id=longest + "x"))
    assert status == 400 and "request line is limited to %d bytes" % MAX_REQUEST_LINE in answer["message"]
    assert [row[1] for row in stored_rows(service)] == [longest]


def test_a_body_over_the_limit_sent_whole_still_gets_the_answer(tls, tmp_path):
    limited = start_service(tls, tmp_path / "documents.sqlite3", max_body_bytes=64 * 1024)
    try:
        status, _, answer = post(limited, tls, form(data=json.dumps(["x" * 200 * 1024])))
        assert status == 413 and "over the limit of 65536 bytes" in answer["message"]
        assert stored_rows(limited) == []
        assert post(limited, tls, form())[0] == 200
    finally:
        limited.stop()


@pytest.mark.slow  # load: 8 clients, 400 uploads
def test_many_clients_at_once_lose_no_row_and_half_write_none(tls, tmp_path):
    """8 clients upload 200 documents (and all replace one shared document) through 4 workers."""
    busy = start_service(tls, tmp_path / "documents.sqlite3", workers=4)
    clients, per_client = 8, 25
    sent, shared_sent, failures = {}, set(), []

    def client(number):
        for i in range(per_client):
            document_id = "c%d-%02d" % (number, i)
            # Large enough that a torn write would show.
            data = json.dumps({"client": number, "i": i, "values": [number * 1000 + i] * 3000})
            sent[document_id] = data
            shared = json.dumps({"client": number, "i": i, "fill": "%d" % number * 5000})
            shared_sent.add(shared)
            for document, text in ((document_id, data), ("shared", shared)):
                status, _, answer = post(busy, tls, form(data=text, document_id=document))
                if status != 200:
                    failures.append((document, status, answer))

    try:
        threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        assert not any(thread.is_alive() for thread in threads)
        assert failures == []
        rows = {row[1]: row[3] for row in stored_rows(busy)}
        assert len(sent) == clients * per_client == 200
        assert rows.pop("shared") in shared_sent
        assert rows == sent
        with sqlite3.connect(busy.documents.path) as db:
            assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
            assert db.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    finally:
        busy.stop()


# ---------------------------------------------------------------- the command line

@pytest.mark.slow  # the service's command line in a child process
@pytest.mark.parametrize("args, tokens, exit_code, expected", [
    (["--help"], None, 0, ["--cert", "--key", "--token-file", "--port", "--database", "--max-body-bytes",
                           "--workers", "--request-timeout", "--log-level", "VELQOR_REPORT_TOKENS",
                           "VELQOR_REPORT_HOST", "SIGTERM", "128 MiB", "dashboard", "openssl req -x509",
                           "make_throwaway_tls", "read once", "To revoke one"]),
    (["--cert", "c.pem", "--key", "k.pem"], None, 2, ["no API token configured", "VELQOR_REPORT_TOKENS"]),
    (["--cert", "c.pem", "--key", "k.pem"], "short-secret", 2, ["token 1 is shorter than 16 characters"]),
    (["--cert", "c.pem", "--key", "k.pem"], TOKEN, 2, ["c.pem"]),
    (["--cert", "c.pem", "--key", "k.pem", "--token-file", "missing.txt"], None, 2,
     ["cannot read the token file missing.txt: No such file or directory"]),
])
def test_command_line_explains_itself_and_refuses_unusable_settings(tmp_path, args, tokens, exit_code, expected):
    process = run_service_command(args, tmp_path, tokens)
    out, err = process.communicate(timeout=60)
    assert process.returncode == exit_code
    for text in expected:
        assert text in out + err
    assert (tokens or "no token") not in out + err


@pytest.mark.slow  # the service in a child process
@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT])
def test_command_line_service_stores_and_stops_cleanly_on_a_signal(tls, tmp_path, stop_signal):
    database = tmp_path / "store" / "documents.sqlite3"
    token_file = tmp_path / "tokens.txt"
    token_file.write_text("# accepted tokens\n\n%s\n" % OTHER_TOKEN)
    process = run_service_command(
        ["--cert", tls.cert_file, "--key", tls.key_file, "--port", "0", "--database", str(database),
         "--token-file", str(token_file), "--log-level", "debug"], tmp_path, tokens=TOKEN)
    try:
        first_line = process.stdout.readline()
        assert first_line.startswith("serving https://127.0.0.1:") and str(database) in first_line
        port = int(first_line.split("https://127.0.0.1:")[1].split("/")[0])
        running = type("Running", (), {"address": ("127.0.0.1", port)})()
        for token in (TOKEN, OTHER_TOKEN):  # from the setting and from the file
            status, _, answer = post(running, tls, form(api_token=token, document_id="by " + token[:4]))
            assert (status, answer["status"]) == (200, "success")
        status, _, answer = post(running, tls, form(api_token="z" * 40))
        assert status == 401
        process.send_signal(stop_signal)
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == 0
    assert out.strip().endswith("stopped")
    assert "POST /write_database -> 200" in err  # it does log its requests...
    for token in (TOKEN, OTHER_TOKEN, "z" * 40):
        assert token not in out + err  # ...but never a token
    with sqlite3.connect(str(database)) as db:
        assert db.execute("SELECT count(*) FROM documents").fetchone() == (2,)
