"""Report.upload through real requests and verified TLS to real servers on
127.0.0.1: the report service, and canned servers for answers the service
never gives."""
import json
import math
import os
import sys
import threading
import time

import pytest

pd = pytest.importorskip("pandas")
requests = pytest.importorskip("requests")
pytest.importorskip("ffn")
from velqor.data import PARQUET_ENGINE  # noqa: E402  (pyarrow; fastparquet on PyPy)
pytest.importorskip(PARQUET_ENGINE)

from support.service_fixtures import (  # noqa: E402,F401  (fixtures)
    OTHER_TOKEN, TOKEN, canned, read_document, service, start_service, stored_rows, tls, unknown_tls)
from support.upload_reference import (  # noqa: E402
    flat_report, leading_gap_report, reference_document, reference_text)
from velqor import data, driver  # noqa: E402

SETTINGS = ("VELQOR_FORCED_STRATEGY_NAME", "VELQOR_REPORT_HOST", "VELQOR_REPORT_TIMEOUT", "VELQOR_REPORT_CA_BUNDLE",
            "VELQOR_API_TOKEN", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE")
DASHBOARD_REFUSAL = "Report.display_pelvar_analysis for crypto is not implemented. Allowed asset type: ['tw_stock']"


def fully_priced(prices, rows):
    recent = prices.iloc[-rows:]
    return [column for column in prices.columns if recent[column].notna().all()]


def stepped_position(dates, columns, step):
    """Equal weights on a rotating half of `columns`, changed every `step` rows."""
    position = pd.DataFrame(0.0, index=dates, columns=columns)
    for start in range(0, len(dates), step):
        chosen = [columns[(start // step + k) % len(columns)] for k in range(max(1, len(columns) // 2))]
        position.iloc[start:start + step, [columns.index(c) for c in chosen]] = 1.0 / len(chosen)
    return position


@pytest.fixture
def stock_report(small_market, monkeypatch):
    monkeypatch.setattr(data, "cs", type(data.cs)())  # names come from this store only
    close = data.get("etl:adj_close")
    columns = fully_priced(close, 250)[:6]
    return driver.backtest(stepped_position(close.index[-250:], columns, 40))


@pytest.fixture
def crypto_report(small_market):
    close = data.get("crypto:close")
    columns = fully_priced(close, 200)
    return driver.backtest(stepped_position(close.index[-200:], columns, 30))


@pytest.fixture
def settings(monkeypatch, tls):
    """Upload settings pointing at `host`, trusting the test authority, with TOKEN."""
    for name in SETTINGS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    monkeypatch.setenv("VELQOR_API_TOKEN", TOKEN)
    monkeypatch.setenv("VELQOR_REPORT_CA_BUNDLE", tls.ca_file)

    def point_at(server):
        monkeypatch.setenv("VELQOR_REPORT_HOST", server.host_setting)

    return point_at


@pytest.fixture
def posts(report_module, monkeypatch):
    """Every requests.post call of the report module, passed on to the real requests."""
    calls = []
    real = report_module.requests

    class Recording(object):
        def __getattr__(self, name):
            return getattr(real, name)

        def post(self, *args, **kwargs):
            calls.append((args, kwargs))
            return real.post(*args, **kwargs)

    monkeypatch.setattr(report_module, "requests", Recording())
    return calls


def refuse_dashboard(report, monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("the dashboard was not asked for")

    monkeypatch.setattr(type(report), "display_pelvar_analysis", refuse)


def rebind_data(monkeypatch, get):
    """Rebind the report module's `data` to the store, with `get(key)` in place of the store's own."""
    from velqor import report as report_module

    class Store(object):
        def __getattr__(self, name):
            return getattr(data, name)

    store = Store()
    store.get = get
    monkeypatch.setattr(report_module, "data", store)


def without_data_sets(monkeypatch, prefix):
    def get(key):
        if key.startswith(prefix):
            raise KeyError("no data set %r" % key)
        return data.get(key)

    rebind_data(monkeypatch, get)


def benchmark_from_row(monkeypatch, row):
    def get(key):
        table = data.get(key)
        return table.iloc[row:] if key.startswith("benchmark_return:") else table

    rebind_data(monkeypatch, get)


@pytest.mark.parametrize("kind", ["stocks", "crypto", "leading gap", "flat", "late benchmark"])
def test_the_document_goes_through_verified_https_and_is_stored_as_sent(
        request, kind, service, tls, settings, posts, monkeypatch):
    report = request.getfixturevalue("crypto_report" if kind == "crypto" else "stock_report")
    report = {"leading gap": lambda r: leading_gap_report(r, 3), "flat": flat_report}.get(kind, lambda r: r)(report)
    refuse_dashboard(report, monkeypatch)
    if kind == "late benchmark":  # the benchmark starts on the curve's 11th date
        benchmark_from_row(monkeypatch, data.get("etl:adj_close").index.get_loc(report.creturn.index[10]))
    settings(service)

    answer = report.upload("momentum")

    assert answer["status"] == "success" and answer["replaced"] is False
    [(args, kwargs)] = posts
    assert args == ("https://%s/write_database" % service.host_setting,)
    payload = kwargs.pop("data")
    assert kwargs == {"timeout": 60.0, "verify": tls.ca_file, "allow_redirects": False, "stream": True}
    assert list(payload) == ["data", "api_token", "collection", "document_id"]
    assert payload["api_token"] == TOKEN
    assert (payload["collection"], payload["document_id"]) == ("strategies", "momentum")
    assert payload["data"] == reference_text(report)

    [row] = stored_rows(service)
    assert row[:2] == ("strategies", "momentum") and row[3] == payload["data"]
    status, _, stored = read_document(service, tls, "strategies", "momentum")
    assert status == 200
    sent = json.loads(payload["data"])
    assert list(stored["data"]) == list(sent) == list(reference_document(report))
    for key in sent:
        assert json.dumps(stored["data"][key]) == json.dumps(sent[key]), key

    assert list(sent["ndays_return"]) == ["1", "5", "10", "20", "60"]
    assert sent["pelvar_plotly_html"] is None
    assert len(sent["benchmark"]) == len(report.creturn)
    if kind == "late benchmark":
        # (ffn 0.3.7, on Python 3.7, rebases on the first value: there the rest is missing too)
        assert all(math.isnan(value) for value in sent["benchmark"][:10])
    if kind == "crypto":
        first = report.creturn.dropna().index[0].normalize()
        assert len(sent["returns"]["time"]) == (report.creturn.index[-1].normalize() - first).days + 1
    else:
        assert len(sent["returns"]["value"]) == len(report.creturn) - (3 if kind == "leading gap" else 0)
    details = report.creturn.resample("1d").last().calc_stats().drawdown_details
    assert len(sent["drawdown_details"]) == (0 if details is None else min(5, len(details)))


@pytest.mark.parametrize("forced, name, document_id", [
    ("forced name", "mine", "forced name"),
    ("", "mine", "mine"),
    (None, None, "未命名"),
    (None, "", "未命名"),
    ("", None, "未命名"),
])
def test_strategy_name_rules(stock_report, service, tls, settings, monkeypatch, forced, name, document_id):
    refuse_dashboard(stock_report, monkeypatch)
    settings(service)
    if forced is not None:
        monkeypatch.setenv("VELQOR_FORCED_STRATEGY_NAME", forced)
    assert stock_report.upload(name)["document_id"] == document_id
    assert [row[1] for row in stored_rows(service)] == [document_id]
    assert read_document(service, tls, "strategies", document_id)[0] == 200


def test_the_form_is_the_one_that_the_service_reads_at_each_upload(stock_report, service, tls, settings,
                                                                   posts, monkeypatch):
    """The path, fields and collection come from velqor.upload_form, read at the upload."""
    from velqor import upload_form
    refuse_dashboard(stock_report, monkeypatch)
    settings(service)
    monkeypatch.setattr(upload_form, "COLLECTION", "notes")
    assert stock_report.upload("momentum")["collection"] == "notes"
    [(args, kwargs)] = posts
    assert args == (service.url + upload_form.WRITE_PATH,)
    assert tuple(kwargs["data"]) == upload_form.FIELDS
    assert read_document(service, tls, "notes", "momentum")[0] == 200


def test_a_wrong_token_returns_the_service_error_and_stores_nothing(stock_report, service, settings, monkeypatch):
    refuse_dashboard(stock_report, monkeypatch)
    settings(service)
    monkeypatch.setenv("VELQOR_API_TOKEN", "not-a-token-of-this-service")
    assert stock_report.upload("momentum") == {"status": "error", "message": "invalid API token"}
    assert stored_rows(service) == []


def test_another_token_uploading_the_same_name_stores_its_own_document(stock_report, service, settings,
                                                                        monkeypatch):
    refuse_dashboard(stock_report, monkeypatch)
    settings(service)
    assert stock_report.upload("momentum")["status"] == "success"
    [mine] = stored_rows(service)
    monkeypatch.setenv("VELQOR_API_TOKEN", OTHER_TOKEN)
    answer = stock_report.upload("momentum")
    assert (answer["status"], answer["replaced"]) == ("success", False)
    assert len(stored_rows(service)) == 2 and mine in stored_rows(service)


@pytest.mark.parametrize("trusted", ["another authority", "the system's authorities"])
def test_a_certificate_of_an_unknown_authority_makes_upload_raise(
        stock_report, unknown_tls, tmp_path, settings, monkeypatch, trusted):
    refuse_dashboard(stock_report, monkeypatch)
    impostor = start_service(unknown_tls, tmp_path / "documents.sqlite3")
    try:
        settings(impostor)
        if trusted != "another authority":
            monkeypatch.delenv("VELQOR_REPORT_CA_BUNDLE")
        with pytest.raises(requests.exceptions.SSLError) as raised:
            stock_report.upload("momentum")
        assert TOKEN not in str(raised.value)
        assert stored_rows(impostor) == []
    finally:
        impostor.stop()


@pytest.mark.slow  # waits out the timeout
@pytest.mark.parametrize("handshake", [False, True], ids=["no TLS handshake", "no HTTP answer"])
def test_a_server_that_never_answers_makes_upload_raise_within_the_timeout(
        stock_report, canned, settings, monkeypatch, handshake):
    refuse_dashboard(stock_report, monkeypatch)
    silent = canned(silent=True, handshake=handshake)
    settings(silent)
    monkeypatch.setenv("VELQOR_REPORT_TIMEOUT", "1.5")
    started = time.monotonic()
    with pytest.raises((requests.exceptions.Timeout, requests.exceptions.ConnectionError)) as raised:
        stock_report.upload("momentum")
    # The default wait is 60 s: returning this early shows the setting is the bound.
    assert time.monotonic() - started < 20
    assert "timed out" in str(raised.value)
    assert silent.connections == 1


ANSWER = b'{"status": "success"}' + b" " * 100


@pytest.mark.slow  # waits out the timeout
@pytest.mark.parametrize("body_only", [False, True], ids=["whole answer", "body"])
def test_a_trickled_answer_makes_upload_raise_once_the_timeout_has_passed_in_all(
        stock_report, canned, settings, monkeypatch, body_only):
    """Each byte comes well within the timeout; the answer as a whole would not."""
    refuse_dashboard(stock_report, monkeypatch)
    trickling = canned(body=ANSWER, trickle=0.3, trickle_body_only=body_only)
    settings(trickling)
    monkeypatch.setenv("VELQOR_REPORT_TIMEOUT", "1.5")
    posting = []  # the thread that makes the POST and reads its answer
    real_post = requests.post

    def post(*args, **kwargs):
        posting.append(threading.current_thread())
        return real_post(*args, **kwargs)

    monkeypatch.setattr(requests, "post", post)
    with pytest.raises(requests.exceptions.Timeout) as raised:
        stock_report.upload("momentum")
    assert "timed out" in str(raised.value) and "VELQOR_REPORT_TIMEOUT" in str(raised.value)
    assert TOKEN not in str(raised.value)
    if body_only:
        # With the answer under way, its connection is let go: the thread that
        # read it ends at once, not after the 36 s of the rest of the trickle.
        [worker] = posting
        worker.join(15)
        assert not worker.is_alive()


def inflating_gzip(size):
    """A gzip stream of `size` bytes of "A", made piece by piece."""
    import zlib
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    piece = b"A" * (1 << 20)
    return b"".join(packer.compress(piece) for _ in range(size >> 20)) + packer.flush()


def test_an_answer_inflating_past_the_limit_is_dropped_unread(stock_report, canned, settings, monkeypatch):
    refuse_dashboard(stock_report, monkeypatch)
    bomb = inflating_gzip(256 << 20)
    assert len(bomb) < (1 << 20)
    settings(canned(body=bomb, headers=[("Content-Encoding", "gzip"), ("Content-Type", "text/plain")]))
    try:
        import tracemalloc  # not on PyPy
    except ImportError:
        tracemalloc = None
    if tracemalloc:
        tracemalloc.start()
    try:
        answer = stock_report.upload("momentum")
        if tracemalloc:
            # What the upload allocated stays near the limit, far below the inflated answer.
            assert tracemalloc.get_traced_memory()[1] < (96 << 20)
    finally:
        if tracemalloc:
            tracemalloc.stop()
    assert answer == {"status": "error",
                      "message": "the report service's answer is over 16 MiB (decompressed); it was not read"}


@pytest.mark.parametrize("status, body, expected", [
    (200, b'{"status": "success", "id": 7}', {"status": "success", "id": 7}),
    (500, b'{"status": "error", "message": "disk full"}', {"status": "error", "message": "disk full"}),
    (502, b"<html><body>Bad Gateway</body></html>",
     {"status": "error", "message": "<html><body>Bad Gateway</body></html>"}),
    (200, b"", {"status": "error", "message": ""}),
    (200, b"3.5", 3.5),
    (200, b'"stored"', "stored"),
    (200, b"[1, 2]", [1, 2]),
    (200, b"null", None),
])
def test_the_answer_is_returned_as_parsed_json_or_as_an_error(
        stock_report, canned, settings, monkeypatch, status, body, expected):
    refuse_dashboard(stock_report, monkeypatch)
    server = canned(status=status, body=body, headers=[("Content-Type", "text/plain; charset=utf-8")])
    settings(server)
    assert stock_report.upload("momentum") == expected
    assert len(server.requests) == 1 and server.requests[0].startswith(b"POST /write_database HTTP/1.1\r\n")


def test_to_html_is_imported_at_every_upload_even_without_the_dashboard(
        stock_report, canned, settings, monkeypatch, report_imports):
    refuse_dashboard(stock_report, monkeypatch)
    settings(canned(body=b'{"status": "success"}'))
    for _ in range(2):
        stock_report.upload("momentum")
    assert report_imports == [("plotly.io", ("to_html",), 0)] * 2


def test_a_redirect_is_answered_not_followed(stock_report, canned, settings, monkeypatch):
    """The form carries the token: it goes to the configured host only."""
    refuse_dashboard(stock_report, monkeypatch)
    elsewhere = canned(body=b'{"status": "success"}')
    redirecting = canned(status=307, body=b'{"status": "moved"}',
                         headers=[("Location", "https://%s/write_database" % elsewhere.host_setting)])
    settings(redirecting)
    assert stock_report.upload("momentum") == {"status": "moved"}
    assert elsewhere.connections == 0


def short_curve(report, monkeypatch):
    return type(report)(report.creturn.iloc[-60:], report.position.iloc[-2:], report.fee_ratio,
                        report.tax_ratio, report.trade_at, report.next_trading_date)


def break_plotly(report, monkeypatch):
    monkeypatch.setitem(sys.modules, "plotly.io", None)
    return report


def drop_token(report, monkeypatch):
    monkeypatch.delenv("VELQOR_API_TOKEN")
    return report


def setting(name, value):
    def apply(report, monkeypatch):
        if value is None:
            monkeypatch.delenv(name)
        else:
            monkeypatch.setenv(name, value)
        return report
    return apply


def missing_benchmark(report, monkeypatch):
    without_data_sets(monkeypatch, "benchmark_return:")
    return report


@pytest.mark.parametrize("change, error, message", [
    pytest.param(short_curve, IndexError, "single positional indexer is out-of-bounds", id="60-row curve"),
    pytest.param(missing_benchmark, KeyError, "benchmark_return", id="data module error"),
    pytest.param(break_plotly, ImportError, "import of plotly.io halted", id="no plotly"),
    pytest.param(drop_token, RuntimeError, "VELQOR_API_TOKEN", id="no token"),
    pytest.param(setting("VELQOR_REPORT_HOST", None), RuntimeError,
                 "set the environment variable VELQOR_REPORT_HOST", id="no host"),
    pytest.param(setting("VELQOR_REPORT_HOST", ""), RuntimeError,
                 "set the environment variable VELQOR_REPORT_HOST", id="empty host"),
    pytest.param(setting("VELQOR_REPORT_HOST", "https://127.0.0.1"), ValueError,
                 "VELQOR_REPORT_HOST must hold only a host", id="host as URL"),
    pytest.param(setting("VELQOR_REPORT_HOST", "user:secret@127.0.0.1"), ValueError,
                 "without scheme, path or user", id="host with user"),
    pytest.param(setting("VELQOR_REPORT_TIMEOUT", "soon"), ValueError,
                 "VELQOR_REPORT_TIMEOUT must be a number of seconds", id="timeout not a number"),
    pytest.param(setting("VELQOR_REPORT_TIMEOUT", "0"), ValueError, "above 0, not '0'", id="zero timeout"),
    pytest.param(setting("VELQOR_REPORT_TIMEOUT", "nan"), ValueError, "above 0, not 'nan'", id="nan timeout"),
    pytest.param(setting("VELQOR_REPORT_CA_BUNDLE", "/nonexistent/ca.pem"), OSError, "/nonexistent/ca.pem",
                 id="missing CA file"),
])
def test_a_failure_before_the_post_raises_and_sends_nothing(
        stock_report, canned, settings, monkeypatch, change, error, message):
    refuse_dashboard(stock_report, monkeypatch)
    listening = canned(body=b'{"status": "success"}')
    settings(listening)
    report = change(stock_report, monkeypatch)
    with pytest.raises(error) as raised:
        report.upload("momentum")
    assert message in str(raised.value)
    assert TOKEN not in str(raised.value)
    assert listening.connections == 0


def test_crypto_with_the_dashboard_is_refused_before_anything_is_sent(crypto_report, canned, settings):
    listening = canned(body=b'{"status": "success"}')
    settings(listening)
    with pytest.raises(Exception) as raised:
        crypto_report.upload("momentum", pelvar_charts=True)
    assert type(raised.value) is Exception and str(raised.value) == DASHBOARD_REFUSAL
    assert listening.connections == 0


# ---------------------------------------------------------------- with the MAE/MFE dashboard

def test_the_dashboard_travels_as_an_html_fragment_loading_plotly_from_its_cdn(stock_report, service, tls,
                                                                               settings, posts):
    pytest.importorskip("scipy")
    settings(service)
    assert stock_report.upload(pelvar_charts=True)["status"] == "success"
    sent = json.loads(posts[0][1]["data"]["data"])
    fragment = sent["pelvar_plotly_html"]
    assert fragment.startswith("<div") and "<html" not in fragment and "<body" not in fragment
    assert 'src="https://cdn.plot.ly/plotly-' in fragment and "Plotly.newPlot" in fragment
    for title in ("Return Hist", "Edge Ratio", "MDD Distplot", "Ratio Violin"):
        assert title in fragment
    assert json.dumps(sent) == reference_text(stock_report, fragment)
    status, _, stored = read_document(service, tls, "strategies", "未命名")
    assert stored["data"]["pelvar_plotly_html"] == fragment


def test_a_dashboard_that_fails_is_sent_as_null(stock_report, service, settings, posts, monkeypatch, caplog):
    pytest.importorskip("scipy")
    # The trade record behind the dashboard needs the security categories;
    # the position summary finds the names cached.
    names = data.get("security_categories").set_index("stock_id")["name"].to_dict()
    data.cs.cache_stock_names(names)
    without_data_sets(monkeypatch, "security_categories")
    settings(service)
    assert stock_report.upload("momentum", pelvar_charts=True)["status"] == "success"
    sent = json.loads(posts[0][1]["data"]["data"])
    assert sent["pelvar_plotly_html"] is None
    assert json.dumps(sent) == reference_text(stock_report)
    assert any("security_categories" in record.getMessage() or record.exc_info
               for record in caplog.records if record.levelname == "ERROR")


# ---------------------------------------------------------------- the main job's upload step

def test_the_main_job_uploads_to_a_service_of_its_own_and_stops_it(stock_report, tmp_path, monkeypatch, capsys):
    pytest.importorskip("scipy")
    import socket
    from velqor import demo_upload
    from velqor.demo_upload import demo_database_path, upload_to_local_service

    # Beside the default document file of the data folder, here a folder of this test.
    monkeypatch.setattr(demo_upload, "default_database_path",
                        lambda: str(tmp_path / "report-service" / "documents.sqlite3"))

    monkeypatch.setenv("VELQOR_API_TOKEN", "the user's own token")
    monkeypatch.delenv("VELQOR_REPORT_HOST", raising=False)
    for _ in range(2):  # a second run starts afresh under a new token
        answer = upload_to_local_service(stock_report, "sample")
        assert answer["status"] == "success" and answer["replaced"] is False
    shown = capsys.readouterr().out
    assert "answer     {'status': 'success'" in shown
    assert "stored in  %s" % demo_database_path() in shown and "with the MAE/MFE dashboard" in shown

    [(_, document_id, _, document, _)] = stored_rows(demo_database_path())
    assert document_id == "sample" and json.loads(document)["pelvar_plotly_html"].startswith("<div")
    # The settings are the user's again, and the service is gone.
    assert os.environ["VELQOR_API_TOKEN"] == "the user's own token" and "VELQOR_REPORT_HOST" not in os.environ
    port = int(shown.rsplit("https://127.0.0.1:", 1)[1].split(" ")[0])
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
