"""Market data by data-set key, read from a local store of Parquet files.

``get(key)`` reads a table and ``put(key, frame)`` writes one, in the default
store folder (``default_data_dir()``); ``store(folder)`` gives the store of any
other. The data-set keys that the driver and the report read, and the layout
of their tables, are listed in the README's "Data" section; a fresh folder is
filled with ``velqor.sample_market.ensure_default_store()``.

The store is one folder holding one Parquet file per data set. A key such as
"price:收盤價" becomes a file name by percent-encoding every UTF-8 byte outside
[A-Za-z0-9_-], so ":", "/", "." and ".." can never name anything outside the
folder, and every file name decodes back to exactly one key.

The Parquet engine (pyarrow, or fastparquet on PyPy) and pandas are imported
only when a table is read or written, so that ``import velqor.data`` works on
interpreters that lack them.
"""
import collections
import os
import platform
import threading

DATA_DIR_SETTING = "VELQOR_DATA_DIR"
FILE_SUFFIX = ".parquet"

# Tables kept in memory per store; the least recently used go first. Ten price
# tables of 2,500 dates x 2,000 stocks take about 400 MB.
DEFAULT_CACHE_BYTES = 512 * 1024 * 1024

# Where data come from, for the error on an empty store folder.
_SAMPLE_MARKET_HINT = (
    "velqor.sample_market.ensure_default_store() generates it into the default "
    "folder (VELQOR_DATA_DIR, else ~/.cache/velqor/data): 2,000 stocks over ten "
    "years and 8 USDT pairs, 17 data sets, about 200 MB, in a few seconds")
_OWN_DATA_HINT = (
    "velqor.data.put(key, frame) writes one, such as 'etl:adj_close' (the "
    "driver's prices for trade_at='close'): a DataFrame indexed by ascending "
    "dates, one float column per stock id, NaN for a missing price; "
    "'crypto:close' for USDT pairs (the README's 'Data' section lists "
    "every key the driver and the report read)")

_SAFE_BYTES = frozenset(
    b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-")
_HEX_DIGITS = "0123456789ABCDEF"
_MAX_FILE_NAME_BYTES = 255


class DataFileError(ValueError):
    """A data file exists but cannot be read as a table."""

    def __init__(self, path, reason):
        ValueError.__init__(
            self, "cannot read the data file %s: %s" % (path, reason))
        self.path = path


def default_data_dir():
    """The store folder: ``VELQOR_DATA_DIR``, else the per-user cache folder."""
    configured = os.environ.get(DATA_DIR_SETTING, "")
    if configured:
        return os.path.abspath(os.path.expanduser(configured))
    cache_home = os.environ.get("XDG_CACHE_HOME", "")
    # The XDG rules say a relative value is to be ignored.
    if not os.path.isabs(cache_home):
        cache_home = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache_home, "velqor", "data")


# ---------------------------------------------------------------------------
# Key <-> file name

def key_to_file_name(key):
    """File name of a data-set key inside the store folder."""
    if not isinstance(key, str):
        raise TypeError("a data-set key is text, not %s" % type(key).__name__)
    if not key:
        raise ValueError("a data-set key cannot be empty")
    encoded = "".join(
        chr(byte) if byte in _SAFE_BYTES else "%%%02X" % byte
        for byte in key.encode("utf-8"))
    file_name = encoded + FILE_SUFFIX
    if len(file_name) > _MAX_FILE_NAME_BYTES:
        raise ValueError("data-set key too long for a file name: %r" % key)
    return file_name


def file_name_to_key(file_name):
    """The data-set key of a store file name; ValueError if it names none."""
    if not file_name.endswith(FILE_SUFFIX):
        raise ValueError("not a data file name: %r" % file_name)
    body = file_name[:-len(FILE_SUFFIX)]
    key_bytes = bytearray()
    i = 0
    while i < len(body):
        char = body[i]
        if char == "%":
            digits = body[i + 1:i + 3]
            if len(digits) != 2 or any(d not in _HEX_DIGITS for d in digits):
                raise ValueError("bad escape in data file name: %r" % file_name)
            key_bytes.append(int(digits, 16))
            i += 3
        elif ord(char) < 128 and ord(char) in _SAFE_BYTES:
            key_bytes.append(ord(char))
            i += 1
        else:
            raise ValueError("not a data file name: %r" % file_name)
    key = key_bytes.decode("utf-8")
    # Only the canonical spelling counts, so that one key has one file.
    if key_to_file_name(key) != file_name:
        raise ValueError("not a canonical data file name: %r" % file_name)
    return key


# ---------------------------------------------------------------------------
# Parquet access

# The Parquet library of the store, one per interpreter: pyarrow, or on PyPy,
# for which pyarrow cannot be had, fastparquet. Each reads what the other writes.
PARQUET_ENGINE = "fastparquet" if platform.python_implementation() == "PyPy" else "pyarrow"


def _parquet():
    """The engine's module; ImportError naming it when it is not installed."""
    try:
        if PARQUET_ENGINE == "fastparquet":
            import fastparquet
            return fastparquet
        import pyarrow
        import pyarrow.parquet
        return pyarrow
    except ImportError as exc:
        raise ImportError(
            "velqor's data store reads and writes Parquet files with %s, "
            "which is not installed: pip install %s"
            % (PARQUET_ENGINE, PARQUET_ENGINE)) from exc


def _read_frame(engine, path):
    if PARQUET_ENGINE == "fastparquet":
        # Handed an open file: opened by name, fastparquet leaves its file to the
        # garbage collector, which on PyPy closes it only some time later.
        with open(path, "rb") as handle:
            return engine.ParquetFile(handle).to_pandas()
    return engine.parquet.read_table(path).to_pandas()


def _write_frame(engine, frame, path):
    if PARQUET_ENGINE == "fastparquet":
        engine.write(path, frame, compression="ZSTD")
        return
    # Dictionary encoding buys nothing on float prices and costs a third of
    # the write time of a large table.
    engine.parquet.write_table(engine.Table.from_pandas(frame), path, version="2.6",
                               compression="zstd", use_dictionary=False)


def _read_errors(engine):
    """What the engine raises on a file that is not a readable table."""
    if PARQUET_ENGINE == "fastparquet":
        return (engine.util.ParquetException, OSError, ValueError, EOFError,
                IndexError, KeyError, TypeError)
    return (engine.ArrowException, OSError, ValueError)


def _read_table(path):
    engine = _parquet()
    try:
        frame = _read_frame(engine, path)
    except _read_errors(engine) as exc:
        raise DataFileError(path, exc) from exc
    # Older writers store microseconds, which recent pandas keeps; callers
    # count on nanosecond dates.
    if getattr(frame.index, "unit", "ns") != "ns":
        frame.index = frame.index.as_unit("ns")
    return frame


def _partial_path(path):
    """A fresh name beside ``path`` to write it under before the rename.

    Short whatever the key (the longest data file name already takes the
    whole 255 bytes a name may have), unique per writer, and never a data
    file name, so ``keys`` skips it.
    """
    return os.path.join(os.path.dirname(path), ".%d-%s.partial"
                        % (os.getpid(), os.urandom(8).hex()))


def _write_table(path, frame):
    engine = _parquet()
    # Written aside and renamed, so a reader never sees half a file.
    partial = _partial_path(path)
    try:
        _write_frame(engine, frame, partial)
        os.replace(partial, path)
    finally:
        if os.path.exists(partial):
            os.remove(partial)


def _frame_bytes(frame):
    size = int(frame.memory_usage(index=False, deep=False).sum())
    # A RangeIndex holds no array, and PyPy, having no sys.getsizeof, cannot
    # size one at all; every other index has its values' bytes.
    if type(frame.index).__name__ != "RangeIndex":
        size += int(frame.index.nbytes)
    return size


def _seal(frame):
    """Make the value buffers of a freshly read ``frame`` read-only.

    True when every column sits in a numpy buffer that is now read-only; the
    cache can then hand out the frame's buffers themselves. A column of an
    extension type cannot be sealed, and such a table is copied per caller.
    """
    sealed = True
    for block in frame._mgr.blocks:
        values = block.values
        if hasattr(values, "flags") and hasattr(values.flags, "writeable"):
            values.flags.writeable = False
        else:
            sealed = False
    return sealed


def _hand_out(frame, sealed):
    """A frame of its own for one caller, over the cached buffers if sealed.

    The new frame has its own column list and its own index and column label
    objects, so that adding, dropping or renaming columns or renaming the
    index changes only the caller's frame; writing into a value raises
    ValueError ("read-only"), as the buffers are shared.
    """
    if not sealed:
        return frame.copy()
    handed = frame.copy(deep=False)
    handed.index = frame.index.copy()
    handed.columns = frame.columns.copy()
    return handed


# ---------------------------------------------------------------------------
# Store

class DataStore(object):
    """One store folder, with an in-memory cache of the tables read from it.

    A cached table is reused while its file keeps the same inode, modification
    time and size; a file replaced or rewritten is read again.
    """

    def __init__(self, root, max_cache_bytes=DEFAULT_CACHE_BYTES):
        self.root = os.path.abspath(root)
        self.max_cache_bytes = max_cache_bytes
        # path -> (file stamp, frame, sealed, bytes), least recently used first
        self._cache = collections.OrderedDict()
        self._cached_bytes = 0
        # Guards the cache, so that two threads may read and write at once; a
        # file is read outside it.
        self._lock = threading.Lock()

    def path_for(self, key):
        """The file of ``key`` in the store folder (whether or not it exists)."""
        return os.path.join(self.root, key_to_file_name(key))

    def keys(self):
        """The keys of the data sets in the store, sorted."""
        try:
            names = os.listdir(self.root)
        except FileNotFoundError:
            return []
        found = []
        for name in names:
            try:
                found.append(file_name_to_key(name))
            except ValueError:
                continue
        return sorted(found)

    def get(self, key, copy=False):
        """The table of ``key``.

        By default a read-only frame over the cached table's buffers, made
        without copying them: the caller may add, drop or rename its columns
        and rename its index, which changes only its own frame, but writing
        into a value raises ValueError, so that no caller can change what a
        later one gets. Tables computed from it (``ffill()``, ``shift()``,
        arithmetic) are new, writable frames; slices and ``to_numpy()`` may be
        views of the shared buffers and are read-only too. ``copy=True``
        gives a writable copy of the whole table instead.

        Raises KeyError when the store has no such data set (on an empty
        folder the message says where data come from) and DataFileError when
        its file cannot be read as a table.
        """
        path = self.path_for(key)
        try:
            stat = os.stat(path)
        except FileNotFoundError:
            raise KeyError(self._missing_message(key)) from None
        stamp = (stat.st_ino, stat.st_mtime_ns, stat.st_size)
        with self._lock:
            entry = self._cache.get(path)
            if entry is not None and entry[0] == stamp:
                self._cache.move_to_end(path)
        if entry is None or entry[0] != stamp:
            frame = _read_table(path)
            entry = (stamp, frame, _seal(frame), _frame_bytes(frame))
            with self._lock:
                self._remember(path, entry)
        frame, sealed = entry[1], entry[2]
        return frame.copy() if copy else _hand_out(frame, sealed)

    def _missing_message(self, key):
        message = "no data set %r in the data store %s" % (key, self.root)
        if self.keys():
            return message
        # A fresh folder: say where data come from. (Single quotes only: a
        # KeyError shows its message as a repr.)
        return (message + ", which is empty. Data come from the sample market: "
                + _SAMPLE_MARKET_HINT + "; or from your own tables: " + _OWN_DATA_HINT)

    def put(self, key, frame):
        """Write ``frame`` as the data set ``key``, replacing any earlier one."""
        import pandas as pd
        if not isinstance(frame, pd.DataFrame):
            raise TypeError("a data set is a pandas DataFrame, not %s"
                            % type(frame).__name__)
        path = self.path_for(key)
        os.makedirs(self.root, exist_ok=True)
        with self._lock:
            self._forget(path)
        _write_table(path, frame)

    def clear_cache(self):
        """Forget the tables kept in memory; the next ``get`` reads the file."""
        with self._lock:
            self._cache.clear()
            self._cached_bytes = 0

    def _remember(self, path, entry):
        # Called with the lock held.
        self._forget(path)
        self._cache[path] = entry
        self._cached_bytes += entry[3]
        # The newest table stays even when it alone is over the budget.
        while self._cached_bytes > self.max_cache_bytes and len(self._cache) > 1:
            _, dropped = self._cache.popitem(last=False)
            self._cached_bytes -= dropped[3]

    def _forget(self, path):
        # Called with the lock held.
        entry = self._cache.pop(path, None)
        if entry is not None:
            self._cached_bytes -= entry[3]


_stores = {}


def store(data_dir=None):
    """The store of ``data_dir``, by default of the current default folder.

    One store per folder, made on first use and kept with its cache.
    """
    root = os.path.abspath(data_dir) if data_dir else default_data_dir()
    found = _stores.get(root)
    if found is None:
        found = _stores[root] = DataStore(root)
    return found


def get(key, copy=False):
    """The table of the data-set ``key`` from the default store.

    Price tables are indexed by ascending dates (named "date") with one float
    column per instrument id and NaN for a missing price. What callers get,
    what ``copy`` changes and what is raised: see ``DataStore.get``.
    """
    return store().get(key, copy=copy)


def put(key, frame):
    """Write ``frame`` (a pandas DataFrame) as the data set ``key`` of the
    default store, replacing any earlier one; ``get(key)`` reads it back.

    For the driver, a price table "etl:adj_" + field (such as "etl:adj_close")
    is indexed by ascending dates with one float column per stock id as text
    and NaN for a missing price; USDT pairs go to "crypto:" + field.
    """
    store().put(key, frame)


# ---------------------------------------------------------------------------
# Stock names

class StockNameCache(object):
    """A cached map from stock id to stock name.

    It starts empty and is filled by whoever reads the names first (the report
    fills it from "security_categories").
    """

    def __init__(self):
        self._names = {}

    def get_stock_names(self):
        """A copy of the cached map; an empty dict when nothing is cached."""
        return dict(self._names)

    def cache_stock_names(self, names):
        """Keep ``names`` (a map from stock id to name) in place of the cached map."""
        self._names = dict(names)


cs = StockNameCache()
