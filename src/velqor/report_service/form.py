"""The upload's form (application/x-www-form-urlencoded), read in two steps.

``split_fields`` finds the fields in the raw body without decoding or copying
them, so that the token can be checked before the large ``data`` field is
touched; ``decode_text`` then percent-decodes one field slice by slice, so that
the pieces of at most one slice exist at a time whatever the number of escapes.
``decode_utf8_bytes`` does the same for the large ``data`` field but keeps its
bytes, checked as UTF-8 a slice at a time, so that no text of the whole is made.
"""
import codecs
from urllib.parse import unquote_plus, unquote_to_bytes

# Field names of ours are short: a longer name is skipped undecoded.
_MAX_NAME_BYTES = 64
_SLICE_BYTES = 1 << 16


class FormError(ValueError):
    """The body is not a form that can be read."""


def split_fields(body, names, max_fields):
    """``(fields, repeated)`` of a form-encoded ``body`` (bytes or bytearray):
    ``fields`` maps each name of ``names`` found to the span ``(start, end)``
    of its raw value in ``body``, ``repeated`` holds the names found more than
    once. Other fields are skipped; a field without "=" or more than
    ``max_fields`` fields raise FormError."""
    fields, repeated = {}, set()
    start, end_of_body, count = 0, len(body), 0
    while start < end_of_body:
        end = body.find(b"&", start)
        if end < 0:
            end = end_of_body
        count += 1
        if count > max_fields:
            raise FormError("more than %d fields" % max_fields)
        equals = body.find(b"=", start, end)
        if equals < 0:
            raise FormError("field %d has no '='" % count)
        if equals - start <= _MAX_NAME_BYTES:
            try:
                name = unquote_plus(bytes(body[start:equals]).decode("ascii"), errors="strict")
            except UnicodeDecodeError:
                raise FormError("field %d has a name that is not percent-encoded UTF-8" % count)
            if name in names:
                if name in fields:
                    repeated.add(name)
                else:
                    fields[name] = (equals + 1, end)
        start = end + 1
    return fields, repeated


def percent_decode(body, start, end, check=None):
    """The bytes of ``body[start:end]``, form-encoded ("+" for a space, %XX
    escapes; a "%" without two hex digits stays as it is), as a bytearray.
    ``check``, when given, is called between slices: what it raises abandons
    the decoding."""
    decoded = bytearray()
    while start < end:
        stop = min(start + _SLICE_BYTES, end)
        if stop < end:
            # An escape cut by the slice's end goes whole into the next slice.
            cut = body.rfind(b"%", stop - 2, stop)
            if cut >= 0:
                stop = cut
        decoded += unquote_to_bytes(bytes(body[start:stop]).replace(b"+", b" "))
        start = stop
        if check is not None:
            check()
    return decoded


def decode_text(body, span, name, check=None):
    """The UTF-8 text of the form field ``name`` whose raw value is ``body[span[0]:span[1]]``."""
    decoded = percent_decode(body, span[0], span[1], check)
    try:
        return decoded.decode("utf-8")
    except UnicodeDecodeError:
        raise FormError("%s is not percent-encoded UTF-8" % name)


def decode_utf8_bytes(body, span, name, check=None):
    """The bytes of the form field ``name`` whose raw value is
    ``body[span[0]:span[1]]``, percent-decoded and checked to be UTF-8."""
    decoded = percent_decode(body, span[0], span[1], check)
    decoder = codecs.getincrementaldecoder("utf-8")()
    whole = memoryview(decoded)
    try:
        for start in range(0, len(whole), _SLICE_BYTES):
            decoder.decode(whole[start:start + _SLICE_BYTES])
        decoder.decode(b"", True)
    except UnicodeDecodeError:
        raise FormError("%s is not percent-encoded UTF-8" % name)
    finally:
        whole.release()
    return decoded
