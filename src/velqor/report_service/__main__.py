"""python -m velqor.report_service: run the report service until SIGTERM or SIGINT."""
import argparse
import logging
import signal
import sys
import threading

from velqor.report_service import (
    DEFAULT_HOST, DEFAULT_MAX_BODY_BYTES, DEFAULT_PORT, DEFAULT_REQUEST_TIMEOUT, DEFAULT_WORKERS, TOKENS_SETTING,
    ReportService, TokenError, default_database_path, load_tokens)
from velqor.report_service import settings
from velqor.report_service.server import STOP_GRACE_SECONDS
from velqor.report_service.transport import DEFAULT_MAX_CONNECTIONS, DEFAULT_MAX_CONNECTIONS_PER_ADDRESS
from velqor.upload_form import WRITE_PATH

DESCRIPTION = """\
Serve the report service over HTTPS: it receives the documents that
Report.upload posts to %s and keeps them in an SQLite file.

Clients point VELQOR_REPORT_HOST at HOST:PORT. A client verifies the
certificate: give it the authority that signed --cert with
VELQOR_REPORT_CA_BUNDLE when that is a private one.

A certificate for this machine alone, made with a throwaway authority (needs
the cryptography package; give the clients ca.pem):
  python -c 'from velqor.report_service.throwaway_tls import make_throwaway_tls; make_throwaway_tls(".")'
  python -m velqor.report_service --cert server.pem --key server-key.pem --token-file tokens.txt
or a self-signed one with openssl (then server.pem is the clients' authority too):
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 \\
    -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost \\
    -keyout server-key.pem -out server.pem
""" % WRITE_PATH

EPILOG = """\
API tokens: one a line in --token-file (blank lines and # comments skipped)
and/or in the environment variable %s (separated by commas
or spaces). At least one is required, each of 16 characters or more. Tokens
are not taken on the command line, where other users of the machine could
read them. The service keeps only a SHA-256 digest of each, and logs none.
The tokens are read once, at start-up: a token removed from the file or the
setting is still accepted until the service is restarted. To revoke one,
remove it, then restart the service (SIGTERM stops it gracefully, see below).

Each token has a document id space of its own: two tokens may store the same
collection and document_id, and each reads back its own (GET
/documents/<collection>/<document_id> with "Authorization: Bearer <token>");
no answer tells one token what another stored.

Slow or idle clients hold no thread: each connection must deliver its whole
request (TLS handshake, head and body) within --request-timeout, or it is
closed; an answer must be taken within it too, from its first byte. Bodies
being received and documents being sent share a budget of twice
--max-body-bytes, of which one address holds half at most; a request that
would go over either gets 503. The document file
and its -wal and -shm files are created readable by their owner only (a folder
the service creates too); existing ones that others may read are made so at
start-up. An older document file is brought to the present layout in place.

Stops on SIGTERM or SIGINT within %d seconds: requests under way get %d
seconds to finish, other connections are closed at once, and every answered
upload is on disk.
""" % (TOKENS_SETTING, STOP_GRACE_SECONDS + 5, STOP_GRACE_SECONDS)


class _OneLineParser(argparse.ArgumentParser):
    """Refusals in one line, like the service's own start-up errors: the
    usage is one --help away."""

    def error(self, message):
        self.exit(2, "%s: error: %s\n" % (self.prog, message))


def _one_or_more(name, value):
    return settings.whole_number(name, value, 1)


# The numeric options, each checked by the rule that ReportService applies to it.
_CHECKED_OPTIONS = (
    ("--port", "port", settings.port_number),
    ("--workers", "workers", _one_or_more),
    ("--max-body-bytes", "max_body_bytes", _one_or_more),
    ("--request-timeout", "request_timeout", settings.seconds_above_zero),
    ("--max-connections", "max_connections", _one_or_more),
    ("--max-connections-per-address", "max_connections_per_address", _one_or_more),
)


def parse_arguments(argv):
    parser = _OneLineParser(prog="python -m velqor.report_service", description=DESCRIPTION, epilog=EPILOG,
                            formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cert", required=True, metavar="FILE",
                        help="PEM file with the server certificate (and its chain)")
    parser.add_argument("--key", required=True, metavar="FILE", help="PEM file with the certificate's private key")
    parser.add_argument("--token-file", metavar="FILE", help="file of accepted API tokens, one a line")
    parser.add_argument("--host", default=DEFAULT_HOST,
                        help="address to listen on (default %(default)s: this machine only)")
    parser.add_argument("--port", default=DEFAULT_PORT,
                        help="port to listen on, 0 to 65535; 0 takes a free one (default %(default)s)")
    parser.add_argument("--database", metavar="FILE", default=None,
                        help="SQLite file of the documents (default: %s)" % default_database_path())
    parser.add_argument("--workers", default=DEFAULT_WORKERS, metavar="N",
                        help="threads that decode uploads and use the document file, 1 or more "
                             "(default %(default)s); connections are not limited by them")
    parser.add_argument("--max-body-bytes", default=DEFAULT_MAX_BODY_BYTES, metavar="N",
                        help="larger uploads are refused with 413; 1 or more (default %(default)s, 128 MiB: "
                             "the README's example uploads its MAE/MFE dashboard as a form of about 79 MB)")
    parser.add_argument("--request-timeout", default=DEFAULT_REQUEST_TIMEOUT, metavar="SECONDS",
                        help="limit for a whole request to arrive: TLS handshake, head and body; "
                             "finite and above 0 (default %(default)s)")
    # Connection limits.
    parser.add_argument("--max-connections", default=DEFAULT_MAX_CONNECTIONS, metavar="N",
                        help="connections open at once, 1 or more; at the limit, new ones wait in the listen "
                             "queue until one closes (default %(default)s, lowered to what the descriptor limit, "
                             "ulimit -n, allows)")
    parser.add_argument("--max-connections-per-address", default=DEFAULT_MAX_CONNECTIONS_PER_ADDRESS,
                        metavar="N", help="connections open at once from one client address, 1 or more; more are "
                                          "closed as soon as they are accepted (default %(default)s)")
    parser.add_argument("--log-level", default="info", choices=["debug", "info", "warning", "error"],
                        help="default %(default)s")
    args = parser.parse_args(argv)
    for flag, dest, check in _CHECKED_OPTIONS:
        try:
            setattr(args, dest, check(flag, getattr(args, dest)))
        except ValueError as exc:
            parser.error(str(exc))
    return parser, args


def main(argv=None):
    parser, args = parse_arguments(argv)
    logging.basicConfig(level=args.log_level.upper(), format="%(asctime)s %(name)s %(levelname)s %(message)s")
    database = args.database or default_database_path()
    try:
        tokens = load_tokens(args.token_file)
        service = ReportService(args.cert, args.key, database, tokens, host=args.host,
                                port=args.port, workers=args.workers, max_body_bytes=args.max_body_bytes,
                                request_timeout=args.request_timeout, max_connections=args.max_connections,
                                max_connections_per_address=args.max_connections_per_address)
    except (TokenError, OSError, ValueError, RuntimeError) as exc:
        # One line: what cannot be used and why (an OSError of ours carries it
        # as its strerror; "[Errno 98]" before it would tell the reader nothing).
        text = exc.strerror if isinstance(exc, OSError) and exc.strerror and exc.filename is None else exc
        print("%s: error: %s" % (parser.prog, text), file=sys.stderr)
        return 2

    stop = threading.Event()

    def request_stop(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, request_stop)
    signal.signal(signal.SIGINT, request_stop)
    service.start()
    print("serving %s%s (documents in %s)" % (service.url, WRITE_PATH, database), flush=True)
    # A timed wait, so the signal handler runs promptly on every interpreter.
    while not stop.wait(0.5):
        pass
    service.stop()
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
