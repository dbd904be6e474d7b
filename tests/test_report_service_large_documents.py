"""Large and pathological documents in the report service: kept in pieces and
sent back byte for byte from one snapshot of the file; a document of tens of
millions of values refused in bounded memory while others are served; many
reads of a large document at once held to the memory budget."""
import contextlib
import http.client
import json
import os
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


# The large upload, from a process of its own: the probes of the test then
# measure the service, not a client process busy sending 115 MiB beside them.
LARGE_SENDER = """
import http.client, json, ssl, sys
host, port, ca_file, token = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
# Sent unescaped, which the form's decoding takes as it is.
body = (b"data=[" + b"{}," * (40 * 1000 * 1000 - 1) + b"{}]&api_token=" + token.encode("ascii")
        + b"&collection=strategies&document_id=many")
connection = http.client.HTTPSConnection(host, port, context=ssl.create_default_context(cafile=ca_file),
                                         timeout=300)
print("sending", flush=True)
connection.request("POST", "/write_database", body=body,
                   headers={"Content-Type": "application/x-www-form-urlencoded"})
answer = connection.getresponse()
print(json.dumps([answer.status, json.loads(answer.read().decode("utf-8"))]), flush=True)
"""


@pytest.mark.slow  # the service in a child process, a body of 115 MiB
def test_a_document_of_40_million_empty_objects_is_refused_in_bounded_memory_while_others_are_served(
        service_process, tls):
    running = service_process()
    assert post(running, tls, form())[0] == 200  # all that a write uses is loaded
    host, port = running.address
    sender = subprocess.Popen([sys.executable, "-c", LARGE_SENDER, host, str(port), tls.ca_file, TOKEN],
                              stdout=subprocess.PIPE, universal_newlines=True)
    try:
        assert sender.stdout.readline() == "sending\n"
        probes = []
        while sender.poll() is None:
            started = time.monotonic()
            document_id = "probe %d" % len(probes)
            written = post(running, tls, form(document_id=document_id))[0]
            read = read_document(running, tls, "strategies", document_id)[0]
            probes.append((written, read, time.monotonic() - started, sender.poll() is None))
        status, answer = json.loads(sender.stdout.read().splitlines()[-1])
    finally:
        if sender.poll() is None:
            sender.kill()
        sender.wait()
        sender.stdout.close()

    assert (status, answer["status"]) == (422, "error")
    assert answer["message"] == "data holds more than 1000000 JSON values, the limit"
    assert [probe for probe in probes if probe[:2] != (200, 200) or probe[2] > 1.5] == []
    assert sum(1 for probe in probes if probe[3]) >= 3  # answered while the large one was under way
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
