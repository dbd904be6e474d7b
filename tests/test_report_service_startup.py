"""Start-up of the report service: impossible settings refused alike by the
command line (one line, exit 2) and by ReportService (ValueError), and the
refusals that name their culprit (the address, the port, the token file, the
document file), a file that is not SQLite left as it was."""
import os
import socket
import stat

import pytest

from support.service_fixtures import (  # noqa: F401  (fixtures)
    CAP_NET_BIND_SERVICE, TOKEN, refused_command, tls, without_capabilities)
from velqor.report_service import ReportService, TokenError, TokenSet, load_tokens
from velqor.report_service.__main__ import parse_arguments
from velqor.report_service.store import DocumentStore, DocumentStoreError

# (option, value, the range its refusal names)
IMPOSSIBLE_SETTINGS = [
    ("port", "70000", "a whole number from 0 to 65535"),
    ("port", "-1", "a whole number from 0 to 65535"),
    ("port", "http", "a whole number from 0 to 65535"),
    ("request_timeout", "inf", "a finite number of seconds above 0"),
    ("request_timeout", "nan", "a finite number of seconds above 0"),
    ("request_timeout", "0", "a finite number of seconds above 0"),
    ("request_timeout", "-1", "a finite number of seconds above 0"),
    ("max_body_bytes", "0", "a whole number of 1 or more"),
    ("max_body_bytes", "-1", "a whole number of 1 or more"),
    ("workers", "0", "a whole number of 1 or more"),
    ("workers", "2.5", "a whole number of 1 or more"),
]


def flag(option):
    return "--" + option.replace("_", "-")


@pytest.mark.parametrize("option, value, accepted", IMPOSSIBLE_SETTINGS)
def test_the_command_line_refuses_an_impossible_setting_in_one_line(capsys, option, value, accepted):
    with pytest.raises(SystemExit) as stopped:
        parse_arguments(["--cert", "c.pem", "--key", "k.pem", flag(option), value])
    out, err = capsys.readouterr()
    assert stopped.value.code == 2 and out == ""
    assert err == "python -m velqor.report_service: error: %s takes %s, not %s\n" % (flag(option), accepted, value)


def python_value(text):
    try:
        return int(text)
    except ValueError:
        return float(text) if text in ("inf", "nan") else text


@pytest.mark.parametrize("option, value, accepted", IMPOSSIBLE_SETTINGS + [
    ("port", True, "a whole number from 0 to 65535"),
    ("request_timeout", float("-inf"), "a finite number of seconds above 0"),
])
def test_the_service_refuses_the_same_settings_before_it_makes_anything(tls, tmp_path, option, value, accepted):
    database = tmp_path / "documents.sqlite3"
    value = python_value(value) if isinstance(value, str) else value
    with pytest.raises(ValueError) as refused:
        ReportService(tls.cert_file, tls.key_file, str(database), TokenSet([TOKEN]), **{option: value})
    shown = value if isinstance(value, str) else repr(value)
    assert str(refused.value) == "%s takes %s, not %s" % (option, accepted, shown)
    assert not database.exists()


def test_the_settings_at_the_ends_of_their_ranges_are_taken(capsys):
    _, args = parse_arguments(["--cert", "c.pem", "--key", "k.pem", "--port", "65535", "--workers", "1",
                               "--max-body-bytes", "1", "--request-timeout", "0.001"])
    assert (args.port, args.workers, args.max_body_bytes, args.request_timeout) == (65535, 1, 1, 0.001)
    _, args = parse_arguments(["--cert", "c.pem", "--key", "k.pem", "--port", "0"])
    assert (args.port, args.workers, args.request_timeout) == (0, 8, 30.0)


def test_a_port_in_use_is_refused_naming_host_and_port(tls, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        with pytest.raises(OSError) as refused:
            ReportService(tls.cert_file, tls.key_file, str(tmp_path / "documents.sqlite3"), TokenSet([TOKEN]),
                          port=port)
    assert refused.value.strerror == ("cannot listen on 127.0.0.1:%d: the address is already in use; stop what "
                                      "listens there, or choose another port" % port)


@pytest.mark.parametrize("content, line", [
    (b"\xff" + b"x" * 40 + b"\n", 1),
    (("# ours\n%s\n" % TOKEN).encode("ascii") + b"caf\xe9-token-of-latin-1\n", 3),
], ids=["binary", "latin-1 on line 3"])
def test_a_token_file_that_is_not_utf8_is_named_with_its_line(tmp_path, content, line):
    token_file = tmp_path / "tokens.txt"
    token_file.write_bytes(content)
    with pytest.raises(TokenError) as refused:
        load_tokens(str(token_file), environ={})
    assert str(refused.value) == "the token file %s is not UTF-8 text (line %d)" % (token_file, line)
    assert TOKEN not in str(refused.value)


def test_a_token_file_keeps_its_lines(tmp_path):
    token_file = tmp_path / "tokens.txt"
    token_file.write_bytes(("# ours\r\n\r\n  %s  \r%s\n" % (TOKEN, TOKEN[::-1])).encode("utf-8"))
    owners = load_tokens(str(token_file), environ={})
    assert owners.owner_of(TOKEN) is not None and owners.owner_of(TOKEN[::-1]) is not None


@pytest.mark.parametrize("content", [b"not an SQLite file\n" * 100, b"x", b"SQLite format 2\x00" + b"\x00" * 84],
                         ids=["text", "one byte", "another header"])
def test_a_file_that_is_not_sqlite_is_refused_and_left_as_it_was(tmp_path, content):
    database = tmp_path / "documents.sqlite3"
    database.write_bytes(content)
    os.chmod(str(database), 0o644)
    with pytest.raises(DocumentStoreError) as refused:
        DocumentStore(str(database))
    assert str(refused.value) == ("cannot use the document file %s: it is not an SQLite database (it does not "
                                  "begin with SQLite's header)" % database)
    assert database.read_bytes() == content
    assert stat.S_IMODE(database.stat().st_mode) == 0o644
    assert sorted(os.listdir(str(tmp_path))) == ["documents.sqlite3"]


def test_an_empty_file_becomes_the_document_file(tmp_path):
    database = tmp_path / "documents.sqlite3"
    database.write_bytes(b"")
    DocumentStore(str(database)).close()
    assert database.read_bytes().startswith(b"SQLite format 3\x00")


# ---------------------------------------------------------------- the command line, in a child process


@pytest.mark.slow  # the service in a child process
@pytest.mark.parametrize("args, message", [
    (["--port", "70000"], "error: --port takes a whole number from 0 to 65535, not 70000"),
    (["--port", "-1"], "error: --port takes a whole number from 0 to 65535, not -1"),
    (["--request-timeout", "inf"], "error: --request-timeout takes a finite number of seconds above 0, not inf"),
    (["--max-body-bytes", "0"], "error: --max-body-bytes takes a whole number of 1 or more, not 0"),
])
def test_the_command_line_refuses_impossible_settings_without_a_traceback(tls, tmp_path, args, message):
    err = refused_command(tls, tmp_path, args)
    assert err == "python -m velqor.report_service: %s\n" % message
    assert not (tmp_path / "store").exists()


def first_unprivileged_port():
    with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as setting:
        return int(setting.read())


@pytest.mark.slow  # the service in a child process
def test_a_privileged_port_is_refused_naming_the_port(tls, tmp_path):
    """As root, the service runs without CAP_NET_BIND_SERVICE, as an unprivileged user would."""
    bound = first_unprivileged_port()
    if bound == 0:
        pytest.skip("every port may be taken by every user here (net.ipv4.ip_unprivileged_port_start is 0)")
    port = min(443, bound - 1)
    err = refused_command(tls, tmp_path, ["--port", str(port)], without_capabilities(CAP_NET_BIND_SERVICE))
    assert ("error: cannot listen on 127.0.0.1:%d: permission denied: port %d is privileged (below %d), which "
            "takes root or CAP_NET_BIND_SERVICE; choose a port from %d\n" % (port, port, bound, bound)) in err
