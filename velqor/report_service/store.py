"""The documents of the report service, in one SQLite file.

One row per (collection, document id): the owner (a digest of the token that
stored it, never the token), the document text exactly as received, and the
time it was received. The file is in WAL mode, so readers never wait for a
writer; each worker thread keeps a connection of its own.
"""
import datetime
import os
import sqlite3
import threading

SCHEMA_VERSION = 1

_SCHEMA = """
CREATE TABLE IF NOT EXISTS documents (
    collection  TEXT NOT NULL,
    document_id TEXT NOT NULL,
    owner       TEXT NOT NULL,
    data        TEXT NOT NULL,
    received_at TEXT NOT NULL,
    PRIMARY KEY (collection, document_id)
)
"""

# A writer waits this long for another writer's transaction to end.
BUSY_TIMEOUT_SECONDS = 30.0


class DocumentOwnedElsewhere(Exception):
    """The document exists and was stored with another token."""


def _utc_now_text():
    return datetime.datetime.now(datetime.timezone.utc).isoformat()


class DocumentStore(object):
    """The document table of one SQLite file, safe to use from many threads."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        folder = os.path.dirname(self.path)
        if not os.path.isdir(folder):
            # The documents are private strategies: the folder is the owner's alone.
            os.makedirs(folder, mode=0o700)
        self._local = threading.local()
        db = self._connect()
        try:
            mode = db.execute("PRAGMA journal_mode=WAL").fetchone()[0]
            if mode.lower() != "wal":
                raise RuntimeError("cannot put the document file %s in WAL mode (it is in %s mode)"
                                   % (self.path, mode))
            db.execute(_SCHEMA)
            db.execute("PRAGMA user_version=%d" % SCHEMA_VERSION)
        finally:
            db.close()

    def _connect(self):
        # isolation_level None: transactions are begun and ended here, explicitly.
        db = sqlite3.connect(self.path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None)
        # FULL: a row whose upload was answered survives a power cut too.
        db.execute("PRAGMA synchronous=FULL")
        return db

    def _db(self):
        db = getattr(self._local, "db", None)
        if db is None:
            db = self._local.db = self._connect()
        return db

    def close_thread_connection(self):
        """Close the calling thread's connection, if it has one."""
        db = getattr(self._local, "db", None)
        if db is not None:
            self._local.db = None
            db.close()

    def put(self, owner, collection, document_id, data):
        """Store ``data`` under (``collection``, ``document_id``) for ``owner``,
        replacing that owner's earlier document in the same transaction.

        Returns ``(received_at, replaced)``; raises DocumentOwnedElsewhere when
        another owner holds the document.
        """
        db = self._db()
        received_at = _utc_now_text()
        # IMMEDIATE takes the write lock first, so the owner read below stays true
        # until the commit.
        db.execute("BEGIN IMMEDIATE")
        try:
            row = db.execute("SELECT owner FROM documents WHERE collection = ? AND document_id = ?",
                             (collection, document_id)).fetchone()
            if row is not None and row[0] != owner:
                raise DocumentOwnedElsewhere(document_id)
            db.execute("INSERT OR REPLACE INTO documents (collection, document_id, owner, data, received_at) "
                       "VALUES (?, ?, ?, ?, ?)", (collection, document_id, owner, data, received_at))
            db.execute("COMMIT")
        except BaseException:
            if db.in_transaction:
                db.execute("ROLLBACK")
            raise
        return received_at, row is not None

    def get(self, owner, collection, document_id):
        """``(data, received_at)`` of the owner's document, or None."""
        return self._db().execute(
            "SELECT data, received_at FROM documents WHERE collection = ? AND document_id = ? AND owner = ?",
            (collection, document_id, owner)).fetchone()
