"""The documents of the report service, in one SQLite file.

One row per (owner, collection, document id): the owner is a digest of the
token that stored the document (never the token), so each token has an id
space of its own. A row holds the time the document was received and its
length in bytes; its text, exactly as received, is kept in pieces of a table
of its own, so that a read holds one piece at a time (SQLite loads a value
whole, even for substr). The file is in WAL mode, so readers never wait for a
writer; each thread keeps a connection of its own, and each piecewise read one
more, whose transaction keeps it on one snapshot of the file.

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

SCHEMA_VERSION = 3
# Bytes of a document's piece: what a read holds of it at a time.
PIECE_BYTES = 1 << 20

_CREATE_TABLES = (
    """
CREATE TABLE documents (
    id          INTEGER PRIMARY KEY,
    owner       TEXT NOT NULL,
    collection  TEXT NOT NULL,
    document_id TEXT NOT NULL,
    received_at TEXT NOT NULL,
    data_bytes  INTEGER NOT NULL,
    UNIQUE (owner, collection, document_id)
)
""",
    """
CREATE TABLE document_pieces (
    document INTEGER NOT NULL,
    number   INTEGER NOT NULL,
    piece    BLOB NOT NULL,
    PRIMARY KEY (document, number)
)
""",
)

# Schema 2: one row per document, its text whole.
_CREATE_TABLE_2 = """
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
    _CREATE_TABLE_2,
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
    """The documents of one SQLite file, safe to use from many threads.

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
                for statement in _CREATE_TABLES:
                    db.execute(statement)
            elif version < SCHEMA_VERSION:
                if version < 2:
                    for statement in _MIGRATE_FROM_1:
                        db.execute(statement)
                    moved = db.execute("SELECT count(*) FROM documents").fetchone()[0]
                    logger.info("%s: %d documents moved to one id space per token", self.path, moved)
                moved = _migrate_from_2(db)
                logger.info("%s: %d documents stored in pieces", self.path, moved)
            db.execute("PRAGMA user_version=%d" % SCHEMA_VERSION)

    def _connect(self):
        # isolation_level None: transactions are begun and ended here,
        # explicitly. Not bound to its thread, so that close() can close it.
        db = sqlite3.connect(self.path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None, check_same_thread=False)
        # FULL: a row whose upload was answered survives a power cut too.
        db.execute("PRAGMA synchronous=FULL")
        with self._opened_lock:
            self._opened.append(db)
        return db

    def _close(self, db):
        with self._opened_lock:
            if db in self._opened:
                self._opened.remove(db)
        # Closing ends the read transaction of a reader.
        db.close()

    def _db(self):
        db = getattr(self._local, "db", None)
        if db is None:
            db = self._local.db = self._connect()
        return db

    def close(self):
        """Close every connection, the readers' too; call it once no thread uses the store."""
        with self._opened_lock:
            opened, self._opened = self._opened, []
        for db in opened:
            db.close()

    def put(self, owner, collection, document_id, data):
        """Store ``data``, the UTF-8 bytes of a document (a bytes-like object),
        under (``collection``, ``document_id``) of ``owner``, replacing that
        owner's earlier document in the same transaction.

        Returns ``(received_at, replaced)``.
        """
        db = self._db()
        received_at = _utc_now_text()
        with _write_transaction(db):
            replaced = _put(db, owner, collection, document_id, received_at, data)
        return received_at, replaced

    def get(self, owner, collection, document_id):
        """``(data, received_at)`` of the owner's document, its text whole, or None."""
        reader = self.open_reader(owner, collection, document_id)
        if reader is None:
            return None
        with contextlib.closing(reader):
            return b"".join(reader.pieces()).decode("utf-8"), reader.received_at

    def open_reader(self, owner, collection, document_id):
        """A DocumentReader of the owner's document, or None; close it when done.

        It has a connection of its own, whose read transaction keeps the
        document as it was at the opening while it is read piece by piece.
        """
        db = self._connect()
        try:
            db.execute("BEGIN")
            found = db.execute("SELECT id, data_bytes, received_at FROM documents "
                               "WHERE owner = ? AND collection = ? AND document_id = ?",
                               (owner, collection, document_id)).fetchone()
        except BaseException:
            self._close(db)
            raise
        if found is None:
            self._close(db)
            return None
        return DocumentReader(self, db, *found)


def _put(db, owner, collection, document_id, received_at, data):
    """Write one document in the transaction under way; True when it replaced one."""
    found = db.execute("SELECT id FROM documents WHERE owner = ? AND collection = ? AND document_id = ?",
                       (owner, collection, document_id)).fetchone()
    if found is None:
        document = db.execute("INSERT INTO documents (owner, collection, document_id, received_at, data_bytes) "
                              "VALUES (?, ?, ?, ?, ?)",
                              (owner, collection, document_id, received_at, len(data))).lastrowid
    else:
        document = found[0]
        db.execute("DELETE FROM document_pieces WHERE document = ?", (document,))
        db.execute("UPDATE documents SET received_at = ?, data_bytes = ? WHERE id = ?",
                   (received_at, len(data), document))
    whole = memoryview(data)
    try:
        # An empty document has no piece.
        db.executemany("INSERT INTO document_pieces (document, number, piece) VALUES (?, ?, ?)",
                       ((document, number, whole[start:start + PIECE_BYTES])
                        for number, start in enumerate(range(0, len(whole), PIECE_BYTES))))
    finally:
        whole.release()
    return found is not None


def _migrate_from_2(db):
    """Schema 2 to 3, in the transaction under way: each text cut into pieces,
    one document in memory at a time. Returns how many were moved."""
    db.execute("ALTER TABLE documents RENAME TO documents_schema_2")
    for statement in _CREATE_TABLES:
        db.execute(statement)
    rows = [row[0] for row in db.execute("SELECT rowid FROM documents_schema_2 ORDER BY rowid")]
    for row in rows:
        owner, collection, document_id, received_at, data = db.execute(
            "SELECT owner, collection, document_id, received_at, CAST(data AS BLOB) FROM documents_schema_2 "
            "WHERE rowid = ?", (row,)).fetchone()
        _put(db, owner, collection, document_id, received_at, data)
    db.execute("DROP TABLE documents_schema_2")
    return len(rows)


class DocumentReader(object):
    """One document of a DocumentStore, read piece by piece from one snapshot
    of the file: ``size`` (bytes) and ``received_at`` are known at once, the
    text comes from ``read_piece``. Its calls may come from different threads,
    one at a time; ``close`` waits for a read under way."""

    def __init__(self, store, db, document, size, received_at):
        self._store, self._db, self._document = store, db, document
        self.size, self.received_at = size, received_at
        self._next = 0
        self._lock = threading.Lock()

    def read_piece(self):
        """The next piece of the text (bytes), or b"" after the last."""
        with self._lock:
            if self._db is None:
                raise ValueError("the reader is closed")
            found = self._db.execute("SELECT piece FROM document_pieces WHERE document = ? AND number = ?",
                                     (self._document, self._next)).fetchone()
            if found is None:
                return b""
            self._next += 1
            return found[0]

    def pieces(self):
        while True:
            piece = self.read_piece()
            if not piece:
                return
            yield piece

    def close(self):
        with self._lock:
            db, self._db = self._db, None
        if db is not None:
            self._store._close(db)
