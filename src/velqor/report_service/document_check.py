"""The check that a document is JSON as ``json.loads`` reads it, and within
the service's bounds, without building it.

Building the value to check it costs many times the text (25 times for a list
of empty objects) and holds the interpreter lock throughout; the native check
(``velqor._json_check``) keeps only a stack of the containers open, runs with
the lock released, and stops at the first fault or bound passed.
"""
import sys

from velqor import _json_check

# The README example's upload with its dashboard (53 MB of JSON) holds under
# 10,000 values, 4 levels deep. A million values keeps what a reader's
# json.loads builds of any document to about 100 MB, whatever its shape.
MAX_VALUES = 1000000
# Well within the nesting that json.loads reads on every interpreter of the
# package from a shallow stack (994 on CPython 3.11, more on PyPy).
MAX_DEPTH = 512

_MALFORMED = {
    "expecting_value": "expecting a value",
    "expecting_property_name": "expecting a property name in double quotes",
    "expecting_colon": "expecting ':'",
    "expecting_comma_or_bracket": "expecting ',' or ']'",
    "expecting_comma_or_brace": "expecting ',' or '}'",
    "unterminated_string": "unterminated string",
    "control_character": "a control character in a string",
    "invalid_escape": "an invalid escape",
    "invalid_unicode_escape": "an invalid \\uXXXX escape",
    "extra_data": "extra data after the value",
}


class NotJson(ValueError):
    """The text is not one JSON value; the message says what and where."""


class TooComplex(ValueError):
    """The text is JSON (as far as read) but over a bound; the message names it."""


def _integer_digits_limit():
    # Python refuses to convert longer integers (3.7.14, 3.11 and PyPy 3.9 7.3.11
    # have the limit); json.loads then refuses the text, and so does the check.
    get_limit = getattr(sys, "get_int_max_str_digits", None)
    return get_limit() if get_limit is not None else 0


def check_document(text, max_values=MAX_VALUES, max_depth=MAX_DEPTH):
    """Raise NotJson or TooComplex unless the UTF-8 bytes ``text`` (a
    bytes-like object) are one JSON value that ``json.loads`` reads, of at most
    ``max_values`` values nested at most ``max_depth`` deep."""
    digits = _integer_digits_limit()
    verdict = _json_check.check(text, max_values, max_depth, digits)
    if verdict is None:
        return
    fault, offset = verdict
    if fault == "too_many_values":
        raise TooComplex("data holds more than %d JSON values, the limit" % max_values)
    if fault == "too_deep":
        raise TooComplex("data nests deeper than %d levels, the limit" % max_depth)
    if fault == "integer_too_long":
        raise NotJson("an integer of more than %d digits at byte %d (Python's limit for reading integers)"
                      % (digits, offset))
    raise NotJson("%s at byte %d" % (_MALFORMED.get(fault, fault), offset))
