"""The ranges of the service's numeric settings, checked alike for the command
line (its text) and for ReportService (its values), so that both refuse the
same values with the same words: the setting's name, the range it takes and
the value given.
"""
import math

PORT_RANGE = (0, 65535)


def whole_number(name, value, least, most=None):
    """``value`` (an int, or the text of one) as an int from ``least`` to
    ``most`` (no upper end when None); else ValueError naming ``name``."""
    if most is None:
        accepted = "a whole number of %d or more" % least
    else:
        accepted = "a whole number from %d to %d" % (least, most)
    number = None
    if isinstance(value, str):
        try:
            number = int(value.strip())
        except ValueError:
            pass
    elif isinstance(value, int) and not isinstance(value, bool):
        number = value
    if number is None or number < least or (most is not None and number > most):
        raise ValueError("%s takes %s, not %s" % (name, accepted, _shown(value)))
    return number


def seconds_above_zero(name, value):
    """``value`` (a number, or its text) as a finite float above 0; else
    ValueError naming ``name``. Infinity is refused: a limit that is never
    reached is no limit."""
    seconds = None
    if isinstance(value, (str, int, float)) and not isinstance(value, bool):
        try:
            seconds = float(value)
        except (ValueError, OverflowError):
            pass
    if seconds is None or not (math.isfinite(seconds) and seconds > 0):
        raise ValueError("%s takes a finite number of seconds above 0, not %s" % (name, _shown(value)))
    return seconds


def port_number(name, value):
    """``value`` as a port: a whole number from 0 (any free port) to 65535."""
    return whole_number(name, value, *PORT_RANGE)


def _shown(value):
    # Text as typed on the command line; other values as Python writes them.
    if isinstance(value, str):
        return value if value.strip() and value.isprintable() and len(value) <= 40 else repr(value[:40])
    return repr(value)
