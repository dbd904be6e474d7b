"""The documents of the report service, in one SQLite file.

One row per (owner, collection, document id): the owner is a digest of the
token that stored the document (never the token), so each token has an id
space of its own. A row holds the document text exactly as received and the
time it was received. The file is in WAL mode, so readers never wait for a
writer; each thread keeps a connection of its own.

The documents are private strategies: the file, its -wal and -shm (which
SQLite creates with the file's mode) are the owner's alone, and so is a
folder that the store creates. Files that an earlier version left readable by
others are made private at start-up.
"""
import contextlib
import datetime
import logging
import os
import sqlite3
import stat
import threading

SCHEMA_VERSION = 2

_CREATE_TABLE = """
CREATE TABLE documents (
    collection  TEXT NOT NULL,
    document_id TEXT NOT NULL,
    owner       TEXT NOT NULL,
    data        TEXT NOT NULL,
    received_at TEXT NOT NULL,
    PRIMARY KEY (owner, collection, document_id)
)
"""

# Schema 1 keyed the documents by (collection, document_id) for every token.
_MIGRATE_FROM_1 = (
    "ALTER TABLE documents RENAME TO documents_schema_1",
    _CREATE_TABLE,
    "INSERT INTO documents (collection, document_id, owner, data, received_at) "
    "SELECT collection, document_id, owner, data, received_at FROM documents_schema_1",
    "DROP TABLE documents_schema_1",
)

# A writer waits this long for another writer's transaction to end.
BUSY_TIMEOUT_SECONDS = 30.0

logger = logging.getLogger("velqor.report_service")


@contextlib.contextmanager
def _write_transaction(db):
    """One write transaction on ``db``: committed when the block ends, rolled back when it raises."""
    db.execute("BEGIN IMMEDIATE")
    try:
        yield
        db.execute("COMMIT")
    except BaseException:
        if db.in_transaction:
            db.execute("ROLLBACK")
        raise


class DocumentStoreError(RuntimeError):
    """The document file cannot be used; the message names it and says why."""


def _utc_now_text():
    return datetime.datetime.now(datetime.timezone.utc).isoformat()


def _make_private_folders(folder):
    """Make ``folder`` and its missing parents, each 0700 whatever the umask."""
    missing = []
    while not os.path.isdir(folder):
        if os.path.lexists(folder):
            raise DocumentStoreError("%s is not a folder" % folder)
        missing.append(folder)
        parent = os.path.dirname(folder)
        if parent == folder:
            break
        folder = parent
    for made in reversed(missing):
        try:
            os.mkdir(made, 0o700)
        except FileExistsError:
            if not os.path.isdir(made):
                raise
            continue
        os.chmod(made, 0o700)


def _create_private_file(path):
    """Create the empty database file 0600 whatever the umask; an existing file is left as it is."""
    if os.path.isdir(path):
        raise DocumentStoreError("it is a folder")
    try:
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except FileExistsError:
        return
    try:
        os.fchmod(descriptor, 0o600)
    finally:
        os.close(descriptor)


# The first bytes of every SQLite database file.
_SQLITE_HEADER = b"SQLite format 3\x00"


def _refuse_other_files(path):
    """Refuse an existing regular file that is neither empty (SQLite makes a new
    database of it) nor an SQLite database, before anything is changed: not its
    mode, and no -wal or -shm is made beside it."""
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            return  # a folder or a device: refused below, or by SQLite
    except (FileNotFoundError, NotADirectoryError):
        return  # made, or refused, below
    with open(path, "rb") as existing:
        header = existing.read(len(_SQLITE_HEADER))
    if header and header != _SQLITE_HEADER:
        raise DocumentStoreError("it is not an SQLite database (it does not begin with SQLite's header)")


def _make_existing_files_private(path):
    """Bring the file, its -wal and -shm to 0600 at most when group or others
    may use them (an earlier version made them 0644); nothing is granted that
    the owner did not have, so a read-only file stays read-only."""
    changed = []
    for name in (path, path + "-wal", path + "-shm"):
        try:
            mode = stat.S_IMODE(os.stat(name).st_mode)
        except FileNotFoundError:
            continue
        if mode & 0o077:
            os.chmod(name, mode & 0o600)
            changed.append("%s (was %04o)" % (os.path.basename(name), mode))
    if changed:
        logger.warning("%s: made readable by its owner only: %s", os.path.dirname(path), ", ".join(changed))


class DocumentStore(object):
    """The document table of one SQLite file, safe to use from many threads.

    Opening it creates the file (and its folder) when missing and brings an
    older file to the present schema in place; DocumentStoreError says in one
    line why a file cannot be used.
    """

    def __init__(self, path):
        self.path = os.path.abspath(path)
        self._local = threading.local()
        self._opened = []
        self._opened_lock = threading.Lock()
        try:
            _refuse_other_files(self.path)
            _make_private_folders(os.path.dirname(self.path))
            _create_private_file(self.path)
            _make_existing_files_private(self.path)
            db = sqlite3.connect(self.path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None)
            try:
                self._prepare(db)
            finally:
                db.close()
        except (OSError, sqlite3.Error, DocumentStoreError) as exc:
            reason = exc.strerror if isinstance(exc, OSError) and exc.strerror else str(exc)
            if isinstance(exc, OSError) and exc.filename not in (None, self.path):
                reason = "%s: %s" % (exc.filename, reason)
            raise DocumentStoreError("cannot use the document file %s: %s" % (self.path, reason))

    def _prepare(self, db):
        mode = db.execute("PRAGMA journal_mode=WAL").fetchone()[0]
        if mode.lower() != "wal":
            raise DocumentStoreError("it cannot be put in WAL mode (it is in %s mode)" % mode)
        # One write transaction: a file that cannot be written fails here, at start-up.
        with _write_transaction(db):
            version = db.execute("PRAGMA user_version").fetchone()[0]
            if version > SCHEMA_VERSION:
                raise DocumentStoreError("it was made by a later version of the service (schema %d)" % version)
            exists = db.execute("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'documents'"
                                ).fetchone()[0]
            if not exists:
                db.execute(_CREATE_TABLE)
            elif version < SCHEMA_VERSION:
                for statement in _MIGRATE_FROM_1:
                    db.execute(statement)
                moved = db.execute("SELECT count(*) FROM documents").fetchone()[0]
                logger.info("%s: %d documents moved to one id space per token", self.path, moved)
            db.execute("PRAGMA user_version=%d" % SCHEMA_VERSION)

    def _db(self):
        db = getattr(self._local, "db", None)
        if db is None:
            # isolation_level None: transactions are begun and ended here,
            # explicitly. Not bound to its thread, so that close() can close it.
            db = sqlite3.connect(self.path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None,
                                 check_same_thread=False)
            # FULL: a row whose upload was answered survives a power cut too.
            db.execute("PRAGMA synchronous=FULL")
            with self._opened_lock:
                self._opened.append(db)
            self._local.db = db
        return db

    def close(self):
        """Close every thread's connection; call it once no thread uses the store."""
        with self._opened_lock:
            opened, self._opened = self._opened, []
        for db in opened:
            db.close()

    def put(self, owner, collection, document_id, data):
        """Store ``data`` under (``collection``, ``document_id``) of ``owner``,
        replacing that owner's earlier document in the same transaction.

        Returns ``(received_at, replaced)``.
        """
        db = self._db()
        received_at = _utc_now_text()
        with _write_transaction(db):
            replaced = db.execute("SELECT 1 FROM documents WHERE owner = ? AND collection = ? AND document_id = ?",
                                  (owner, collection, document_id)).fetchone() is not None
            db.execute("INSERT OR REPLACE INTO documents (collection, document_id, owner, data, received_at) "
                       "VALUES (?, ?, ?, ?, ?)", (collection, document_id, owner, data, received_at))
        return received_at, replaced

    def get(self, owner, collection, document_id):
        """``(data, received_at)`` of the owner's document, or None."""
        return self._db().execute(
            "SELECT data, received_at FROM documents WHERE owner = ? AND collection = ? AND document_id = ?",
            (owner, collection, document_id)).fetchone()
