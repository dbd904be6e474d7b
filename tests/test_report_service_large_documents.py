"""Large and pathological documents in the report service: kept in pieces and
sent back byte for byte from one snapshot of the file; a document of tens of
millions of values refused in bounded memory while others are served; many
reads of a large document at once held to the memory budget."""
import contextlib
import http.client
import json
import os
import platform
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

from support.service_fixtures import (  # noqa: F401  (fixtures)
    TOKEN, client_context, document_path, form, post, read_document, service, service_process, tls)
from velqor.report_service.store import PIECE_BYTES, DocumentStore
from velqor.report_service.tokens import token_digest

MiB = 1024 * 1024
# The longest a small write and its read-back may take while the service
# refuses 40 million objects. PyPy runs aiohttp in pure Python and collects
# the large buffers later: measured up to 3.5 s there in a whole test run,
# 0.23 s on CPython.
PROBE_SECONDS = 1.5 if platform.python_implementation() == "CPython" else 5.0


def expected_answer(collection, document_id, received_at, data):
    """The answer to a read: its fields, then the document as the very bytes that arrived."""
    head = json.dumps({"status": "success", "collection": collection, "document_id": document_id,
                       "received_at": received_at})
    return head[:-1].encode("ascii") + b', "data": ' + data + b"}"


def get(address, tls, path, timeout=60):
    """(status, headers, body bytes) of one GET with TOKEN."""
    connection = http.client.HTTPSConnection(address[0], address[1], context=client_context(tls), timeout=timeout)
    try:
        connection.request("GET", path, headers={"Authorization": "Bearer " + TOKEN})
        response = connection.getresponse()
        return response.status, response.headers, response.read()
    finally:
        connection.close()


@pytest.mark.parametrize("data", [
    '{"a": NaN, "b": -Infinity, "text": "\\ud800 é中😀"}',
    '"' + "x" * (PIECE_BYTES - 2) + '"',  # exactly one piece
    # Over two pieces, cut inside characters of two and four bytes.
    ' {"text" : "%s", "more": "%s"}\n' % ("é" * (PIECE_BYTES // 2), "😀" * (PIECE_BYTES // 8)),
], ids=["small", "one piece", "over two pieces"])
def test_a_document_read_back_is_the_text_as_received_byte_for_byte(service, tls, data):
    status, _, answer = post(service, tls, form(data=data, document_id="doc"))
    assert status == 200
    status, headers, body = get(service.address, tls, document_path("strategies", "doc"))
    expected = expected_answer("strategies", "doc", answer["received_at"], data.encode("utf-8"))
    assert (status, body) == (200, expected)
    assert headers["Content-Length"] == str(len(expected))
    assert headers["Content-Type"] == "application/json; charset=utf-8"


def test_a_read_keeps_to_one_snapshot_while_the_document_is_replaced(tmp_path):
    store = DocumentStore(str(tmp_path / "documents.sqlite3"))
    owner = token_digest(TOKEN)
    first, second = (json.dumps([letter * (PIECE_BYTES // 2)] * 5).encode("ascii") for letter in "ab")
    try:
        store.put(owner, "strategies", "s1", first)
        reader = store.open_reader(owner, "strategies", "s1")
        try:
            assert reader.size == len(first)
            pieces = [reader.read_piece()]
            # Replaced by another thread while the read is under way: writers do not wait for readers.
            replacing = threading.Thread(target=store.put, args=(owner, "strategies", "s1", second))
            replacing.start()
            replacing.join(30)
            assert not replacing.is_alive()
            pieces.extend(reader.pieces())
        finally:
            reader.close()
        assert max(len(piece) for piece in pieces) == PIECE_BYTES
        assert b"".join(pieces) == first
        assert store.get(owner, "strategies", "s1")[0] == second.decode("ascii")
        assert store.open_reader(owner, "strategies", "s2") is None
    finally:
        store.close()
    # The first document's pieces went with it.
    with contextlib.closing(sqlite3.connect(str(tmp_path / "documents.sqlite3"))) as db:
        assert db.execute("SELECT count(*), sum(length(piece)) FROM document_pieces").fetchone() == (
            -(-len(second) // PIECE_BYTES), len(second))


# The large upload and the probes beside it each come from a process of their
# own, so that the probes measure the service: not a test process busy sending
# 115 MiB, nor one whose garbage collector is finalising the sockets of earlier
# tests (PyPy closes them only then).
CLIENT = """
import http.client, json, ssl, sys, threading, time
from urllib.parse import quote, urlencode
task, host, port, ca_file, token = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
context = ssl.create_default_context(cafile=ca_file)

def call(method, path, body=None, headers={}):
    connection = http.client.HTTPSConnection(host, port, context=context, timeout=300)
    try:
        connection.request(method, path, body=body, headers=headers)
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()

FORM = {"Content-Type": "application/x-www-form-urlencoded"}
if task == "large":
    # Sent unescaped, which the form's decoding takes as it is.
    body = (b"data=[" + b"{}," * (40 * 1000 * 1000 - 1) + b"{}]&api_token=" + token.encode("ascii")
            + b"&collection=strategies&document_id=many")
    print("sending", flush=True)
    status, answer = call("POST", "/write_database", body, FORM)
    print(json.dumps([status, json.loads(answer.decode("utf-8"))]), flush=True)
else:
    # Probes until standard input ends: a small write and its read-back, each
    # printed as [write status, read status, seconds, time at its end].
    ended = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), ended.set()), daemon=True).start()
    number = 0
    while not ended.is_set():
        started = time.monotonic()
        document_id = "probe %d" % number
        written, _ = call("POST", "/write_database", urlencode(
            {"data": '{"a": 1}', "api_token": token, "collection": "strategies", "document_id": document_id}),
            FORM)
        read, _ = call("GET", "/documents/strategies/" + quote(document_id, safe=""),
                       headers={"Authorization": "Bearer " + token})
        print(json.dumps([written, read, time.monotonic() - started, time.time()]), flush=True)
        number += 1
"""


@pytest.mark.slow  # the service in a child process, a body of 115 MiB
def test_a_document_of_40_million_empty_objects_is_refused_in_bounded_memory_while_others_are_served(
        service_process, tls):
    running = service_process()
    assert post(running, tls, form())[0] == 200  # all that a write uses is loaded
    host, port = running.address

    def client(task):
        return subprocess.Popen([sys.executable, "-c", CLIENT, task, host, str(port), tls.ca_file, TOKEN],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)

    sender = client("large")
    prober = None
    try:
        assert sender.stdout.readline() == "sending\n"
        prober = client("probes")
        status, answer = json.loads(sender.stdout.read().splitlines()[-1])
        sent = time.time()
        prober.stdin.close()
        probes = [json.loads(line) for line in prober.stdout.read().splitlines()]
    finally:
        for process in (sender, prober):
            if process is not None:
                if process.poll() is None:
                    process.kill()
                process.wait()
                process.stdin.close()
                process.stdout.close()

    assert (status, answer["status"]) == (422, "error")
    assert answer["message"] == "data holds more than 1000000 JSON values, the limit"
    assert [probe for probe in probes if probe[:2] != [200, 200] or probe[2] > PROBE_SECONDS] == []
    assert sum(1 for probe in probes if probe[3] < sent) >= 3  # answered while the large one was under way
    assert running.peak_memory_bytes() <= 1536 * MiB
    assert "Traceback" not in running.log()


@pytest.mark.slow  # the service in a child process, 16 reads of 120 MiB
def test_many_reads_of_a_large_document_at_once_are_answered_whole_or_503_within_the_budget(
        service_process, tls, tmp_path):
    database = str(tmp_path / "documents.sqlite3")
    # Random hex: a piece out of place would show.
    data = b'{"html": "' + os.urandom(60 * MiB).hex().encode("ascii") + b'"}'
    store = DocumentStore(database)
    try:
        received_at, _ = store.put(token_digest(TOKEN), "strategies", "large", data)
    finally:
        store.close()
    expected = expected_answer("strategies", "large", received_at, data)
    del data
    running = service_process(database=database)  # freshly started: nothing of the document read yet
    answers = []

    def read():
        connection = http.client.HTTPSConnection(running.address[0], running.address[1],
                                                 context=client_context(tls), timeout=120)
        try:
            connection.request("GET", document_path("strategies", "large"),
                               headers={"Authorization": "Bearer " + TOKEN})
            response = connection.getresponse()
            if response.status != 200:
                answers.append((response.status, json.loads(response.read().decode("utf-8"))["message"]))
                return
            received, whole = 0, True
            while True:
                chunk = response.read(MiB)
                if not chunk:
                    break
                whole = whole and chunk == expected[received:received + len(chunk)]
                received += len(chunk)
            answers.append((200, whole and received == len(expected)))
        finally:
            connection.close()

    readers = [threading.Thread(target=read) for _ in range(16)]
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join(300)
    assert len(answers) == 16
    assert set(answers) <= {(200, True), (503, "too many documents being sent at once; try again later")}
    assert (200, True) in answers
    assert running.peak_memory_bytes() <= 1024 * MiB
