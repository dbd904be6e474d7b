"""The report service: receives the documents of ``Report.upload`` over HTTPS
and keeps them in SQLite.

    python -m velqor.report_service --cert server.pem --key server-key.pem --token-file tokens.txt

``POST /write_database`` takes the form of an upload (``data``, ``api_token``,
``collection``, ``document_id``); ``GET /documents/<collection>/<document_id>``
with ``Authorization: Bearer <token>`` returns what the same token stored.
"""
import os

from velqor.data import default_data_dir
from velqor.report_service.server import (  # noqa: F401
    DEFAULT_HOST, DEFAULT_MAX_BODY_BYTES, DEFAULT_PORT, DEFAULT_REQUEST_TIMEOUT, DEFAULT_WORKERS, ReportService)
from velqor.report_service.store import DocumentStore  # noqa: F401
from velqor.report_service.tokens import TOKENS_SETTING, TokenError, TokenSet, load_tokens  # noqa: F401

DATABASE_FILE_NAME = "documents.sqlite3"


def default_database_path():
    """The document file under the data folder (``VELQOR_DATA_DIR``)."""
    return os.path.join(default_data_dir(), "report-service", DATABASE_FILE_NAME)
