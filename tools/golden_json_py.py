#!/usr/bin/env python3
"""Writes base/tests/golden/json_py.json: Python's own answers for the JSON writer and reader and for
the Python value semantics in base/py.h (str, repr, bool, int, float, round).

Standard library only. Run once from the repository root; the table is committed and the C++ tests
read it, so they never need python3.

Floats are stored as the hex of their IEEE-754 bits, so that a reading fault in the C++ parser cannot
hide a formatting fault. The table itself is written with ensure_ascii=False, so that the expected
texts appear mostly as raw UTF-8 rather than through the escapes under test.
"""

import json
import math
import os
import random
import struct
import sys
import unicodedata


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0].to_bytes(8, "big").hex()


def from_bits(h):
    return struct.unpack(">d", bytes.fromhex(h))[0]


STRINGS = [
    "",
    "plain",
    "quote \" and backslash \\ and slash /",
    "\b\f\n\r\t",
    "".join(chr(c) for c in range(0x20)),
    "\x7f\x80\x9f\xa0\xff",
    "é ü ß",
    "中文文本",
    "\u2028\u2029",
    "\ufeff\ufffd\uffff",
    "astral 😀 𝄞 \U0010ffff",
    "mixed ☃ \x00 end",
]

# Integers at and beyond the 64-bit edges; JSON keeps them exact, so a reader must too.
BIG_INTEGERS = [
    2**64, 2**64 - 1, -2**63 - 1, -2**63, -2**64, 10**99, -(10**99) - 7, 2**200 + 1,
]

DUMP_VALUES = [
    None, True, False, 0, -1, 123, 9223372036854775807, -9223372036854775808, 18446744073709551615,
    0.1, 1.0, -0.0, 0.0, 1e16, 1e-5, 1e-4, 123456789012345678.0, 5e-324, 1.7976931348623157e308,
    2.5e-7, 1.5e300, 12345.678, 9999999999999998.0, 1e15, 0.30000000000000004,
    float("nan"), float("inf"), float("-inf"),
    [], {}, [[]], {"": {}},
    [1, [2, [3, [4, []]]]],
    {"b": 1, "a": [True, None, {"d": 2.5, "c": "x"}], "": "empty"},
    {"é": 1, "e": 2, "😀": 3, "\uffff": 4, "Z": 5, "a": 6, "à": 7, "\u00ff": 8, "\U0001f600a": 9},
    {"k\n": "v\u2028", "\x00": "\x1f"},
] + STRINGS + [list(STRINGS), {s: i for i, s in enumerate(STRINGS)}] + BIG_INTEGERS + [
    [2**64, {"n": -2**63 - 1, "é": [10**99]}],
]

DUMP_OPTIONS = [
    {},
    {"ensure_ascii": False},
    {"sort_keys": True},
    {"sort_keys": True, "ensure_ascii": False},
    {"indent": 2},
    {"indent": 2, "sort_keys": True, "ensure_ascii": False},
    {"indent": 0},
    {"separators": [",", ":"]},
    {"separators": [",", ":"], "sort_keys": True, "ensure_ascii": False},
    {"indent": 4, "separators": [", ", " = "]},
]


def dumps_cases():
    cases = []
    for value in DUMP_VALUES:
        for opts in DUMP_OPTIONS:
            kwargs = dict(opts)
            if "separators" in kwargs:
                kwargs["separators"] = tuple(kwargs["separators"])
            cases.append({"input": value, "options": opts, "output": json.dumps(value, **kwargs)})
    return cases


def float_repr_cases():
    rng = random.Random(20240611)
    values = [
        0.1, 0.2, 0.3, 1 / 3, 2 / 3, 1.0, -1.0, 0.0, -0.0, 10.0, 100.0, 1e15, 1e16, 1e17, 1e22, 1e23,
        9999999999999998.0, 1234567890123456.0, 12345678901234567.0, 123456789012345678.0,
        1e-4, 1e-5, 0.00012345, 0.000012345, 1.5e-5, 5e-324, 1e-323, 2.2250738585072014e-308,
        2.225073858507201e-308, 1.7976931348623157e308, 1.5e300, 1e300, 4.35, 2.675, 0.125, 1e100,
        9007199254740992.0, 9007199254740993.0, 3.141592653589793, 2.718281828459045, 123.456,
        float("inf"), float("-inf"), float("nan"), -float("nan"),
    ]
    for _ in range(400):
        values.append(from_bits("%016x" % rng.getrandbits(64)))
    for _ in range(200):
        values.append(rng.uniform(-1e6, 1e6))
    for _ in range(100):
        values.append(round(rng.uniform(-1000, 1000), rng.randint(0, 6)))
    for e in range(-30, 31):
        values.append(10.0 ** e)
        values.append(1.5 * 10.0 ** e)
    return [{"bits": bits(v), "repr": repr(v)} for v in values]


def parse_cases():
    ok_texts = [
        '{"a":1,"b":2,"a":3}',
        '{"x": {"k": 1, "k": {"z": 0}}, "y": [1, 2]}',
        " \t\n\r[1, 2.5, -0, -0.0, 1e2, 1E-2, 1e+2, 0.5e1] \n",
        "[NaN, Infinity, -Infinity]",
        '"\\u00e9\\ud83d\\ude00\\u2028\\/\\b\\f\\n\\r\\t\\"\\\\"',
        '"\\uD83D\\uDE00 upper hex"',
        '"é 😀 raw"',
        '{"": null, "t": true, "f": false}',
        "[[[[[]]]], {}]",
        "9223372036854775807",
        "-9223372036854775808",
        "18446744073709551615",
        "1.7976931348623157e308",
        "1e400",
        "-1e-400",
        "5e-324",
        "123456789012345678901234567890.0",
        '"\x7f"',
        "0",
        "[18446744073709551616, -9223372036854775809, 18446744073709551615, -0]",
        '{"size": 123456789012345678901234567890, "exp": 1e400}',
        "1" + "0" * 4299,
        "-" + "9" * 4300,
    ]
    error_texts = [
        "",
        "   ",
        "[1,]",
        '{"a":1,}',
        "[1 2]",
        '"abc',
        '"abc\\',
        '"a\x01"',
        '"a\nb"',
        '"\\x"',
        '"\\u12"',
        '"\\u12g4"',
        '"\\ud83d\\u12"',
        "1 2",
        "\ufeff1",
        "{1:2}",
        '{"a" 1}',
        '{"a":}',
        "nan",
        "-NaN",
        "infinity",
        "01",
        "1.",
        ".5",
        "1e",
        "-",
        "-a",
        "[\n1,\n  x]",
        '["é😀", x]',
        "[1\n,2\n,\n]",
        "tru",
        "nul",
        "[",
        "{",
        '{"a"',
        '{"a":1',
        "[1,",
        "]",
        "\u00a01",
        "[1]x",
        '"\\u1234',
        '"\\ud83d\\ude00',
        '"\\ud83d\\u',
        '{"a":1 "b":2}',
        "[1,\n\n  2,,]",
        "\t\n  \n",
        '{"é": 1, "😀" 2}',
    ]
    cases = []
    for text in ok_texts:
        cases.append({"text": text, "dumps": json.dumps(json.loads(text))})
    for text in error_texts:
        try:
            json.loads(text)
        except json.JSONDecodeError as e:
            cases.append({"text": text, "error": e.msg, "line": e.lineno, "column": e.colno})
        else:
            raise SystemExit("expected a failure for %r" % text)
    return cases


PY_VALUES = BIG_INTEGERS + [[2**64, "x"], {"n": -2**63 - 1}] + [
    None, True, False, 0, 1, -5, 18446744073709551615, 0.0, -0.0, 1.5, 1e16, 1e-5, float("nan"),
    float("inf"), float("-inf"), "", "x", "it's", 'say "hi"', "both ' and \"", "tab\there", "é\u2028",
    [], {}, [0], {"": None}, ["x", 2.5, True], {"a": 1, "b": None},
    {"k": ["it's", {"n": [None, False, -0.0]}], "é": "\x00"},
]


def py_value_cases():
    return [{"input": v, "str": str(v), "repr": repr(v), "truthy": bool(v)} for v in PY_VALUES]


def repr_string_cases():
    texts = [
        "", "a", "'", '"', "'\"", "\\", "a'b", 'a"b', "a'b\"c", "\t\n\r", "\x00\x01\x1f\x7f",
        "\x80\x9f\xa0\xad\xff", "é中😀", "\u2028\u2029\u200b\u200e\ufeff", "\u3000\u00a0\u2003",
        "\ue000\U000f0000", "\U0010ffff\U000e0001", "\u0378\uffff\ufffd", "\U0001f600\U0001f9ff",
        "\u0300\u0301", "\U00010000", "tab\there 'quoted'", "e\u0301", "\x85\u061c",
    ]
    return [{"text": t, "repr": repr(t)} for t in texts]


def nonprintable_ranges():
    ranges = []
    start = None
    for cp in range(0x110000):
        printable = chr(cp).isprintable()
        if not printable and start is None:
            start = cp
        elif printable and start is not None:
            ranges.append([start, cp - 1])
            start = None
    if start is not None:
        ranges.append([start, 0x10FFFF])
    return ranges


INT_TEXTS = [
    "0", "7", "-7", "+7", " 42 ", "\t42\n", "007", "-0", "1_000", "1_000_000", "_1", "1_", "1__0",
    "+-1", "+ 1", "", "  ", "0x10", "1.0", "1e3", "1\x00", "\x1c5", "5\x1c", "\xa05\u2003",
    "\u20285\u2029", "\u0665\u0661", "\uff11\uff12", "\U0001d7d3", "\u0e51", "\u0663.\u0665",
    "9223372036854775807", "-9223372036854775808", "9223372036854775808", "-9223372036854775809",
    "99999999999999999999999", "²", "١_٢", "12a", "a12", "\u00b2", "٣\u0660",
]

FLOAT_TEXTS = [
    "0", "1", "-1", "+1.5", "1.", ".5", ".", "1e", "1e5", "1E+5", "1e-5", "-inf", "+Infinity",
    "iNfInItY", "inf", "nan", "-nan", "NaN", "nanx", "infinit", "1_0.0_1", "1_.0", "1._0", "1e1_0",
    "1_e10", "0_0", "1e400", "-1e-400", " 1.5\n", "\u20281.5", "1.5\u2029", "0x1p3", "", " ",
    "\u0663.\u0665", "\uff11\uff12", "1\x00", "0.1", "2.675", "1.7976931348623157e308",
    "1.7976931348623158e308", "1.7976931348623159e308", "4.9e-324", "2e-324", "3e-324",
    "123456789012345678901234567890", "0.000000000000000000000000000001e30", "00012.500",
    "1e+", "e5", "+", "-", "--1", "1.5e3.2", "\u00a0-2.5e-3\u3000", "1_000.000_1e1_0",
    "100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
]


def int_cases():
    out = []
    for t in INT_TEXTS:
        try:
            v = int(t)
        except ValueError:
            out.append({"text": t, "value": None})
        else:
            out.append({"text": t, "value": str(v)})
    return out


def float_cases():
    out = []
    for t in FLOAT_TEXTS:
        try:
            v = float(t)
        except ValueError:
            out.append({"text": t, "bits": None})
        else:
            out.append({"text": t, "bits": bits(v)})
    return out


TO_NUMBER_VALUES = [
    None, True, False, 0, -3, 9223372036854775807, 18446744073709551615, 2.9, -2.9, -0.5, 1e20, -1e19,
    9.2233720368547748e18, float("nan"), float("inf"), "12", " -7 ", "1.5", "x", "", "1e3", "inf",
    [], {}, [1], {"a": 1},
]


def to_number_cases():
    out = []
    for v in TO_NUMBER_VALUES:
        case = {"input": v}
        try:
            i = int(v)
        except (TypeError, ValueError, OverflowError):
            case["int"] = None
        else:
            case["int"] = str(i)
        try:
            f = float(v)
        except (TypeError, ValueError):
            case["float"] = None
        else:
            case["float"] = bits(f)
        out.append(case)
    return out


def round_cases():
    rng = random.Random(7)
    pairs = []
    for x in [2.675, 0.125, 0.375, 2.5, 3.5, -0.5, 0.5, 1.5, -1.5, -2.5, 0.0, -0.0, 1.005, 1.115,
              0.285, 1234.5, 1235.5, 149.5, 150.0, 250.0, 50.0, 5e-324, 1.7976931348623157e308,
              0.1, 0.05, 0.15, 0.25, 0.35, 0.45, 4.35, 1e16, 1e22, 123456.789, -123456.789, 1e-300,
              0.49999999999999994, 2.5000000000000004, 9007199254740993.0, 4503599627370497.5,
              float("nan"), float("inf"), float("-inf"), -0.001]:
        for nd in [None, 0, 1, 2, 3, -1, -2, 5, 20, 400, -400, -308, 323, 324]:
            pairs.append((x, nd))
    for _ in range(300):
        # Values written as decimal ties, which are mostly near-ties in binary.
        nd = rng.randint(0, 6)
        digits = "".join(rng.choice("0123456789") for _ in range(nd))
        x = float("%d.%s5" % (rng.randint(-1000, 1000), digits))
        pairs.append((x, nd))
        if nd == 0:
            pairs.append((x, None))
    for _ in range(200):
        x = from_bits("%016x" % rng.getrandbits(64))
        pairs.append((x, rng.randint(-20, 20)))
    for _ in range(100):
        pairs.append((rng.uniform(-1e6, 1e6), rng.randint(-7, 12)))
    out = []
    for x, nd in pairs:
        case = {"bits": bits(x), "ndigits": nd}
        try:
            r = round(x) if nd is None else round(x, nd)
        except (ValueError, OverflowError) as e:
            case["error"] = type(e).__name__
        else:
            case["result"] = str(r) if nd is None else bits(r)
        out.append(case)
    return out


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    table = {
        "python": sys.version.split()[0],
        "int_max_str_digits": sys.get_int_max_str_digits(),
        "unicode": unicodedata.unidata_version,
        "dumps": dumps_cases(),
        "float_repr": float_repr_cases(),
        "parse": parse_cases(),
        "py_values": py_value_cases(),
        "repr_string": repr_string_cases(),
        "nonprintable": nonprintable_ranges(),
        "int": int_cases(),
        "float": float_cases(),
        "to_number": to_number_cases(),
        "round": round_cases(),
    }
    path = os.path.join(root, "base", "tests", "golden", "json_py.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(table, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
