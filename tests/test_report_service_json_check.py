"""The report service's check that a document is JSON (velqor._json_check):
it accepts exactly what json.loads accepts, on a table of cases and on seeded
random texts, stops at its bounds, and runs with the interpreter lock released."""
import json
import random
import sys
import threading
import time

import pytest

from velqor import _json_check
from velqor.report_service.document_check import MAX_DEPTH, NotJson, TooComplex, check_document

# Python's bound on the digits of an integer it reads (0: none).
INTEGER_DIGITS = sys.get_int_max_str_digits() if hasattr(sys, "get_int_max_str_digits") else 0
LOOSE = dict(max_values=10 ** 9, max_depth=MAX_DEPTH, max_integer_digits=INTEGER_DIGITS)


def check(text, max_values=10 ** 9, max_depth=MAX_DEPTH):
    return _json_check.check(text.encode("utf-8"), max_values, max_depth, INTEGER_DIGITS)


def python_reads(text):
    try:
        json.loads(text)
    except ValueError:
        return False
    return True


CASES = [
    # scalars, Python's bare tokens, whitespace around
    "0", "-0", "1", "-12", "1.5", "-0.0e-7", "1E+5", "1e5", "12.5E3", "0.1e1", '""', '"a"', "true", "false", "null",
    "NaN", "Infinity", "-Infinity", " \t\n\r1 \t\n\r", "[NaN, -Infinity, Infinity]",
    "-", "+1", "01", "-01", "1.", ".5", "1.e5", "1e", "1e+", "1E-", "0x1", "1 2", "--1", "-NaN", "nan", "inf",
    "-Inf", "Infinit", "nul", "nullx", "True", "tru", "falsey", "", " ", "\x0c1", "\x0b1", "\u00a01", "1\u00a0",
    "\ufeff1", "\u3000[]", "-\u0661", "1\u0661", "\u0661",
    # strings: escapes, surrogates, control characters, text outside ASCII
    r'"\"\\\/\b\f\n\r\t"', r'"\u00e9\u4e2d\uD83D\uDE00"', r'"\ud800"', r'"\udc00\ud800"', r'"\ud800\u12"',
    r'"\u12"', r'"\u12g4"', r'"\U0041"', r'"\x41"', r'"\a"', '"\\', '"abc', '"\\"', '"\x00"', '"\x1f"', '"\t"',
    '"\n"', '"\x7f"', '"\u2028\u2029"', '"é中😀"', "'a'", '"a"b"',
    # arrays and objects
    "[]", "[ ]", "{}", "{ }", "[1,2]", "[1 , 2 ]", "[1,]", "[,1]", "[1 2]", "[", "]", "[[]", "[]]", "[[[]]]",
    '{"a":1}', '{"a" : 1 , "b" : [ ] }', '{"a":1,}', '{"a"}', '{"a":}', '{"a" 1}', "{1:1}", "{a:1}", "{'a':1}",
    '{"a":1 "b":2}', '{,"a":1}', '{"a":1}}', '{"a":[1,{"b":null}]}', '[{"a":1},{}]', '{"":{"":""}}', "[}", "{]",
    '{"a":1]', '[1}', "[1,,2]", '{"a":1,,"b":2}', "[[1],[2,[3,[4]]]]",
    # integers at Python's bound on digits (the sign is not a digit); other numbers have none
    "1" * 4300, "1" * 4301, "-" + "1" * 4300, "-" + "1" * 4301, "1" * 5000 + ".5", "1" * 5000 + "e1",
    "1e" + "9" * 5000, "[" + "9" * 4301 + "]",
]


@pytest.mark.parametrize("text", CASES)
def test_the_check_accepts_exactly_what_json_loads_accepts(text):
    assert (check(text) is None) == python_reads(text)


@pytest.mark.parametrize("text, fault, offset", [
    ("", "expecting_value", 0),
    ("[1, x]", "expecting_value", 4),
    ('{"a": 1, }', "expecting_property_name", 9),
    ('{"a" 1}', "expecting_colon", 5),
    ("[1 2]", "expecting_comma_or_bracket", 3),
    ('{"a": 1 "b"}', "expecting_comma_or_brace", 8),
    ('["abc', "unterminated_string", 1),
    ('"a\tb"', "control_character", 2),
    (r'"a\qb"', "invalid_escape", 2),
    (r'"a\u12x4"', "invalid_unicode_escape", 2),
    ("[] []", "extra_data", 3),
    ("[" + "1" * 4301 + "]", "integer_too_long", 1),
])
def test_a_refusal_says_what_and_at_which_byte(text, fault, offset):
    if fault == "integer_too_long" and not INTEGER_DIGITS:
        pytest.skip("this interpreter reads integers of any length")
    assert check(text) == (fault, offset)


def test_values_and_depth_are_bounded_and_the_check_stops_at_the_bound():
    # 1 + 3 values; each container counts, and so does each scalar.
    assert check("[1, {}, []]", max_values=4) is None
    assert check("[1, {}, []]", max_values=3) == ("too_many_values", 8)
    assert check('{"a": "b"}', max_values=2) is None  # a key is not a value
    assert check("[[[]]]", max_depth=3) is None
    assert check("[[[]]]", max_depth=2) == ("too_deep", 2)
    assert check("[]", max_depth=0) == ("too_deep", 0)
    # Past the bound nothing more is read: the fault at the end is not seen.
    assert check("[" + "0," * 1000 + "x", max_values=10) == ("too_many_values", 19)


def test_the_service_check_names_its_bounds_and_reads_bytes_like_objects():
    text = b'{"a": [1, 2.5, NaN, "\\u00e9"]}'
    for given in (text, bytearray(text), memoryview(text), memoryview(b"xx" + text)[2:]):
        check_document(given)
    with pytest.raises(TooComplex, match="more than 3 JSON values, the limit"):
        check_document(text, max_values=3)
    with pytest.raises(TooComplex, match="nests deeper than 1 levels, the limit"):
        check_document(text, max_depth=1)
    with pytest.raises(NotJson, match="expecting ',' or '}' at byte 8"):
        check_document(b'{"a": 1 2}')
    # Deeper than the service's bound, yet within Python's recursion: refused by the bound.
    deep = "[" * (MAX_DEPTH + 1) + "]" * (MAX_DEPTH + 1)
    assert python_reads(deep)
    with pytest.raises(TooComplex, match="nests deeper than %d levels" % MAX_DEPTH):
        check_document(deep.encode("ascii"))
    with pytest.raises(TypeError):
        check_document(text.decode("ascii"))


# ---------------------------------------------------------------- seeded random texts

_ALPHABET = list('[]{}",: -+.eE0123456789tfnulrsaNIiy\\/bux\t\n\r\x0c\x00\x1f\x7f\u00e9\u20ac\U0001F600')


def _random_value(rng, depth):
    kind = rng.randrange(9 if depth < 6 else 6)
    space = lambda: rng.choice(["", "", " ", "\n\t", "\r\n  "])  # noqa: E731
    if kind == 0:
        return rng.choice(["null", "true", "false", "NaN", "Infinity", "-Infinity"])
    if kind == 1:
        number = rng.choice(["0", "-0", str(rng.randrange(10 ** rng.randrange(1, 20)))])
        if rng.random() < 0.4:
            number += "." + str(rng.randrange(1000))
        if rng.random() < 0.3:
            number += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randrange(400))
        return number
    if kind == 2:
        return json.dumps(rng.choice(["", "a b", "é中😀", "\u2028", "\\\"/", "\x7f"]), ensure_ascii=rng.random() < 0.5)
    if kind in (3, 4, 5):
        escapes = [r"\n", r"\"", r"\\", r"\/", r"\b", r"\u00e9", r"\ud800", r"\uDC00", r"\ud83d\ude00", "x", "é"]
        return '"' + "".join(rng.choice(escapes) for _ in range(rng.randrange(4))) + '"'
    if kind in (6, 7):
        items = [_random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
        return "[" + space() + ("," + space()).join(items) + space() + "]"
    members = ['"%s"%s:%s%s' % (rng.choice(["a", "", "é", "\\u0041"]), space(), space(), _random_value(rng, depth + 1))
               for _ in range(rng.randrange(4))]
    return "{" + space() + ("," + space()).join(members) + space() + "}"


def _mutated(rng, text):
    """``text`` with a few characters deleted, inserted, replaced or a span repeated."""
    for _ in range(rng.randrange(1, 4)):
        at = rng.randrange(len(text) + 1)
        edit = rng.randrange(4)
        if edit == 0 and text:
            text = text[:at] + text[at + 1:]
        elif edit == 1:
            text = text[:at] + rng.choice(_ALPHABET) + text[at:]
        elif edit == 2 and text:
            text = text[:at] + rng.choice(_ALPHABET) + text[at + 1:]
        else:
            end = min(len(text), at + rng.randrange(1, 6))
            text = text[:end] + text[at:end] + text[end:]
    return text


def test_seeded_random_texts_are_judged_as_json_loads_judges_them():
    rng = random.Random(18)
    verdicts = {True: 0, False: 0}
    for case in range(30000):
        text = _random_value(rng, 0)
        if rng.random() < 0.6:
            text = _mutated(rng, text)
        if rng.random() < 0.2:
            text = rng.choice(["", " ", "\n"]) + text + rng.choice(["", " ", "\r\n", "\x0c"])
        expected = python_reads(text)
        assert (check(text) is None) == expected, (case, text)
        verdicts[expected] += 1
    # The texts exercise both answers in earnest.
    assert min(verdicts.values()) > 5000, verdicts


def test_the_check_lets_other_threads_run_meanwhile():
    text = b'["' + b"x" * (64 * 1024 * 1024) + b'"]'
    calls = []

    def run():
        for _ in range(3):
            started = time.perf_counter()
            assert _json_check.check(text, **LOOSE) is None
            calls.append((started, time.perf_counter()))

    worker = threading.Thread(target=run)
    stamps = []
    worker.start()
    while worker.is_alive():
        stamps.append(time.perf_counter())
    worker.join()

    def longest_pause(started, ended):
        times = [started] + [stamp for stamp in stamps if started < stamp < ended] + [ended]
        return max(later - earlier for earlier, later in zip(times, times[1:]))

    # Had the check held the lock, this thread would have stood still for
    # nearly the whole of every call.
    assert any(longest_pause(started, ended) < (ended - started) / 2 for started, ended in calls), calls
