"""Small shared helpers of the package."""
import logging
import sys


class _ExceptionFormatter(logging.Formatter):
    """Shows an exception logged as the message with its class, so that
    ``logger.error(KeyError("x"))`` reads "KeyError: 'x'" rather than "'x'"."""

    def format(self, record):
        if isinstance(record.msg, BaseException) and not record.args:
            # A copy: the record also goes to other handlers.
            record = logging.makeLogRecord(dict(
                record.__dict__, msg="%s: %s" % (type(record.msg).__name__, record.msg)))
        return logging.Formatter.format(self, record)


class _UnconfiguredFallback(logging.Handler):
    """Writes warnings and errors to stderr while the application has not
    configured logging, as Python's last-resort handler would.

    Python's own last resort shows a record only when no handler at all is
    found for it, so any handler on the package logger (the library habit of a
    NullHandler) would silence it, and a notebook user would never see why
    the dashboard returned None. This handler decides at each record: when
    another handler would receive it (on its logger or on one it propagates
    to, the root logger's included), it stays silent and leaves the record to
    the application's configuration.
    """

    def __init__(self):
        logging.Handler.__init__(self, logging.WARNING)
        self.setFormatter(_ExceptionFormatter("%(name)s %(levelname)s: %(message)s"))

    def _handled_elsewhere(self, name):
        current = logging.getLogger(name)
        while current is not None:
            if any(handler is not self for handler in current.handlers):
                return True
            if not current.propagate:
                return False
            current = current.parent
        return False

    def handle(self, record):
        if self._handled_elsewhere(record.name):
            return False
        return logging.Handler.handle(self, record)

    def emit(self, record):
        # Looked up at each record: notebooks and tests replace sys.stderr.
        stream = sys.stderr
        if stream is None:
            return
        try:
            stream.write(self.format(record) + "\n")
            stream.flush()
        except Exception:
            self.handleError(record)


#: The package logger. Records of level WARNING and above reach stderr as long
#: as the application configures no logging handler; once it does (for
#: instance with ``logging.basicConfig()``), they go only where it says.
logger = logging.getLogger("velqor")
logger.addHandler(_UnconfiguredFallback())
