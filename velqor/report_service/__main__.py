"""python -m velqor.report_service: run the report service until SIGTERM or SIGINT."""
import argparse
import logging
import signal
import sys
import threading

from velqor.report_service import (
    DEFAULT_HOST, DEFAULT_MAX_BODY_BYTES, DEFAULT_PORT, DEFAULT_REQUEST_TIMEOUT, DEFAULT_WORKERS, TOKENS_SETTING,
    ReportService, TokenError, default_database_path, load_tokens)

DESCRIPTION = """\
Serve the report service over HTTPS: it receives the documents that
Report.upload posts to /write_database and keeps them in an SQLite file.

Clients point VELQOR_REPORT_HOST at HOST:PORT. A client verifies the
certificate: give it the authority that signed --cert with
VELQOR_REPORT_CA_BUNDLE when that is a private one.
"""

EPILOG = """\
API tokens: one a line in --token-file (blank lines and # comments skipped)
and/or in the environment variable %s (separated by commas
or spaces). At least one is required, each of 16 characters or more. Tokens
are not taken on the command line, where other users of the machine could
read them. The service keeps only a SHA-256 digest of each, and logs none.

A document belongs to the token that stored it: another token can neither read
it (GET /documents/<collection>/<document_id> with "Authorization: Bearer
<token>") nor replace it.

Stops cleanly on SIGTERM or SIGINT: requests under way are finished first.
""" % TOKENS_SETTING


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="python -m velqor.report_service", description=DESCRIPTION,
                                     epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cert", required=True, metavar="FILE",
                        help="PEM file with the server certificate (and its chain)")
    parser.add_argument("--key", required=True, metavar="FILE", help="PEM file with the certificate's private key")
    parser.add_argument("--token-file", metavar="FILE", help="file of accepted API tokens, one a line")
    parser.add_argument("--host", default=DEFAULT_HOST,
                        help="address to listen on (default %(default)s: this machine only)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help="port to listen on; 0 takes a free one (default %(default)s)")
    parser.add_argument("--database", metavar="FILE", default=None,
                        help="SQLite file of the documents (default: %s)" % default_database_path())
    parser.add_argument("--workers", type=int, default=DEFAULT_WORKERS,
                        help="requests served at once (default %(default)s)")
    parser.add_argument("--max-body-bytes", type=int, default=DEFAULT_MAX_BODY_BYTES, metavar="N",
                        help="larger uploads are refused with 413 (default %(default)s, 32 MiB)")
    parser.add_argument("--request-timeout", type=float, default=DEFAULT_REQUEST_TIMEOUT, metavar="SECONDS",
                        help="limit for each step of reading a request (default %(default)s)")
    parser.add_argument("--log-level", default="info", choices=["debug", "info", "warning", "error"],
                        help="default %(default)s")
    return parser, parser.parse_args(argv)


def main(argv=None):
    parser, args = parse_arguments(argv)
    logging.basicConfig(level=args.log_level.upper(), format="%(asctime)s %(name)s %(levelname)s %(message)s")
    try:
        tokens = load_tokens(args.token_file)
    except (TokenError, OSError) as exc:
        parser.error(str(exc))
    database = args.database or default_database_path()
    try:
        service = ReportService(args.cert, args.key, database, tokens, host=args.host,
                                port=args.port, workers=args.workers, max_body_bytes=args.max_body_bytes,
                                request_timeout=args.request_timeout)
    except (OSError, ValueError, RuntimeError) as exc:
        parser.error(str(exc))

    stop = threading.Event()

    def request_stop(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, request_stop)
    signal.signal(signal.SIGINT, request_stop)
    service.start()
    print("serving %s/write_database (documents in %s)" % (service.url, database), flush=True)
    # A timed wait, so the signal handler runs promptly on every interpreter.
    while not stop.wait(0.5):
        pass
    service.stop()
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
