"""The API tokens a report service accepts.

Only a SHA-256 digest of each token is kept: the digest identifies the owner
of a document in the store, and requests are checked by comparing digests in
constant time, so neither the memory nor the disk of the service holds a token
after start-up.
"""
import hashlib
import hmac
import os

TOKENS_SETTING = "VELQOR_REPORT_TOKENS"
MIN_TOKEN_LENGTH = 16


class TokenError(ValueError):
    """The configured tokens cannot be used. The message never holds a token."""


def token_digest(token):
    return hashlib.sha256(token.encode("utf-8")).hexdigest()


class TokenSet(object):
    def __init__(self, tokens):
        digests = []
        for number, token in enumerate(tokens, 1):
            if len(token) < MIN_TOKEN_LENGTH:
                raise TokenError("token %d is shorter than %d characters: use long random tokens "
                                 "(such as python -c 'import secrets; print(secrets.token_urlsafe(32))')"
                                 % (number, MIN_TOKEN_LENGTH))
            if any(char.isspace() for char in token):
                raise TokenError("token %d holds white space" % number)
            digests.append(token_digest(token))
        if not digests:
            raise TokenError("no API token configured: give --token-file or set %s" % TOKENS_SETTING)
        self._digests = digests

    def owner_of(self, token):
        """The owner (the token's digest) when ``token`` is one of the set, else None.

        Every configured token is compared, each in constant time, so the time
        taken tells nothing about which token, or how much of one, matched.
        """
        if not token:
            return None
        given = token_digest(token)
        owner = None
        for digest in self._digests:
            if hmac.compare_digest(given, digest):
                owner = digest
        return owner


def read_token_file(path):
    """Tokens of a file, one a line; blank lines and lines starting with # are skipped."""
    try:
        with open(path, "rb") as token_file:
            content = token_file.read()
    except OSError as exc:
        raise TokenError("cannot read the token file %s: %s" % (path, exc.strerror or exc)) from None
    try:
        text = content.decode("utf-8")
    except UnicodeDecodeError as exc:
        # The line, not the byte: the message must not give away part of a token.
        raise TokenError("the token file %s is not UTF-8 text (line %d)"
                         % (path, content.count(b"\n", 0, exc.start) + 1)) from None
    # Lines end as in a file opened as text (not at every separator str.splitlines knows).
    lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    return [line.strip() for line in lines if line.strip() and not line.lstrip().startswith("#")]


def load_tokens(token_file=None, environ=None):
    """The tokens of ``token_file`` and of the setting VELQOR_REPORT_TOKENS
    (separated by commas or white space), as a TokenSet."""
    environ = os.environ if environ is None else environ
    tokens = read_token_file(token_file) if token_file else []
    tokens.extend(environ.get(TOKENS_SETTING, "").replace(",", " ").split())
    return TokenSet(tokens)
