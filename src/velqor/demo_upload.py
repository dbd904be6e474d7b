"""The main job's last step: the sample report, with its MAE/MFE dashboard,
uploaded over verified HTTPS to a report service started on this machine for
the purpose, with a throwaway certificate authority and token."""
import contextlib
import json
import os
import secrets
import shutil
import tempfile

from velqor.report_service import ReportService, TokenSet, default_database_path
from velqor.report_service.throwaway_tls import make_throwaway_tls
from velqor.report_service.tokens import token_digest

DEMO_DATABASE_NAME = "demo-documents.sqlite3"


@contextlib.contextmanager
def _environment(**settings):
    saved = {name: os.environ.get(name) for name in settings}
    os.environ.update(settings)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def demo_database_path():
    """The demo's document file, beside the service's default one."""
    return os.path.join(os.path.dirname(default_database_path()), DEMO_DATABASE_NAME)


def upload_to_local_service(report, name):
    """Start a service on a free loopback port, upload ``report`` to it with
    its dashboard, stop it; print the answer and where the document is."""
    database = demo_database_path()
    # Each run stores under a new token, so starts from an empty file: the last
    # run's document would stay beside the new one, under its own token.
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(database + suffix):
            os.remove(database + suffix)
    certificates = tempfile.mkdtemp(prefix="velqor-demo-tls-")
    stored = None
    try:
        tls = make_throwaway_tls(certificates)
        token = secrets.token_urlsafe(32)
        service = ReportService(tls.cert_file, tls.key_file, database, TokenSet([token]), port=0)
        print("\nUpload to a report service on %s (throwaway certificate, stopped afterwards):" % service.url)
        with service, _environment(VELQOR_REPORT_HOST=service.host_setting, VELQOR_REPORT_CA_BUNDLE=tls.ca_file,
                                   VELQOR_API_TOKEN=token):
            answer = report.upload(name, pelvar_charts=True)
            if isinstance(answer, dict) and answer.get("status") == "success":
                # The store's own read: the document as the service keeps it.
                stored, _ = service.documents.get(token_digest(token), answer["collection"], answer["document_id"])
    finally:
        shutil.rmtree(certificates, ignore_errors=True)

    print("  answer     %s" % answer)
    if stored is None:
        raise RuntimeError("the report service refused the upload")
    size, dashboard = len(stored.encode("utf-8")), json.loads(stored)["pelvar_plotly_html"] is not None
    print("  stored in  %s" % database)
    print("             collection %r, document_id %r: %.1f kB of JSON, %s"
          % (answer["collection"], answer["document_id"], size / 1024,
             "with the MAE/MFE dashboard" if dashboard else "without the dashboard (it could not be drawn)"))
    return answer
