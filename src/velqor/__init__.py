"""velqor: back-test portfolio strategies on daily market data."""
import os as _os

__version__ = "0.1.0"

TOKEN_SETTING = "VELQOR_API_TOKEN"


def get_token():
    """Return the user's API token (text) from the ``VELQOR_API_TOKEN``
    setting; ``Report.upload`` sends it with the report.

    Raises RuntimeError when the setting is missing or empty. The token is a
    secret: it is never logged, printed or written anywhere.
    """
    token = _os.environ.get(TOKEN_SETTING, "")
    if not token:
        raise RuntimeError(
            "no API token: set the environment variable %s" % TOKEN_SETTING)
    return token
