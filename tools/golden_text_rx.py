#!/usr/bin/env python3
"""Writes base/tests/golden/text_rx.json: Python's own answers for the text and regex helpers.

Run once with the machine's python3 (standard library only); the C++ tests read the table, so they
do not need Python. Offsets are UTF-8 byte offsets, as the C++ side reports them.
"""

import json
import re
import sys
import unicodedata
import warnings
from pathlib import Path

# Patterns such as "[[:alpha:]]" are kept on purpose; Python only warns about them.
warnings.simplefilter("ignore", FutureWarning)

OUT = Path(__file__).resolve().parent.parent / "base" / "tests" / "golden" / "text_rx.json"

FLAG_LETTERS = {"i": re.IGNORECASE, "m": re.MULTILINE, "s": re.DOTALL, "x": re.VERBOSE, "a": re.ASCII}

ALL_CHARS = "".join(chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF)


def byte_offset(s, i):
    return len(s[:i].encode("utf-8"))


def spans(m):
    s = m.string
    out = []
    for g in range(m.re.groups + 1):
        a, b = m.span(g)
        out.append(None if a < 0 else [byte_offset(s, a), byte_offset(s, b)])
    return out


def ranges(pattern, flags=0):
    """Code point ranges [first, last] that finditer(pattern) covers over all scalar values."""
    out = []
    for m in re.finditer(pattern, ALL_CHARS, flags):
        a, b = m.span()
        if a == b:
            continue
        first, last = ord(ALL_CHARS[a]), ord(ALL_CHARS[b - 1])
        if out and out[-1][1] + 1 == first:
            out[-1][1] = last
        else:
            out.append([first, last])
    return out


# ---- text ------------------------------------------------------------------------------------

DECODE = [
    b"plain", b"\xe4\xb8\xad\xe6\x96\x87", b"a\xffb", b"\xe2\x82", b"\xe2\x82A", b"\xf0\x9f\x98",
    b"\xf0\x9f\x98\x80", b"\xed\xa0\x80", b"\xc0\xaf", b"\xf4\x90\x80\x80", b"\x80\x80", b"\xe0\x80\xaf",
    b"\xef\xbf\xbd", b"\xf8\x88\x80\x80\x80", b"a\xc3", b"\xc3\xa9\xe9",
]

TEXTS = [
    "", "  hello \t", "\x1c\x1d a b \x1e\x1f", "\u3000中文\u00a0", "\x85x\u2028y\u2029", "\u200bz\ufeff",
    "a\u202fb\u205fc\u1680d\u2000e\u200af", "é\u0301ñ", "😀 astral 𝒳", "a  b   c", "one\ttwo\nthree\r\nfour",
]

SPLITLINES = [
    "", "a", "a\n", "a\nb", "a\r\nb\rc\n\nd", "x\x0by\x0cz\x1cw\x1dv\x1eu\x85t\u2028s\u2029r",
    "\n", "\r\n\r\n", "end\r", "a\x1fb", "tail\n\n",
]

CASE_TEXTS = [
    "Straße", "İstanbul", "ΟΔΥΣΣΕΥΣ", "ΣΑΣ σας Σ", "ŉ ǰ ΐ", "ﬁ ﬀ ﬃ", "Ǆǅǆ", "ＡＢＣａｂｃ", "Ⅻ ⓐ", "ǈ",
    "ᾼ ᾳ ῼ", "𐐀𐐨", "ΑΣ.", "aΣb", "ʼN", "K Å", "ı i I",
]

NORMALIZE_TEXTS = [
    "ﬁ", "①②", "Å", "é", "é", "ｶﾞ", "㍻", "⁵₂", "ℌ", "\u00a0x", "한국어", "Ω", "…", "x\u0327\u0301",
]


def text_cases():
    cases = []
    add = cases.append
    for s in TEXTS:
        add({"op": "length", "in": s, "out": len(s)})
        add({"op": "isspace", "in": s, "out": s.isspace()})
        for name in ("strip", "lstrip", "rstrip"):
            add({"op": name, "in": s, "chars": None, "out": getattr(s, name)()})
        for maxsplit in (-1, 0, 1, 2):
            add({"op": "split", "in": s, "sep": None, "maxsplit": maxsplit, "out": s.split(None, maxsplit)})
    for s in ["", " ", "\u3000", "\x1c\x1f", "a ", "\u200b"]:
        add({"op": "isspace", "in": s, "out": s.isspace()})
    for s, chars in [("xxhixx", "x"), ("<<中文>>", "<>"), ("😀a😀", "😀"), ("abc", ""), ("aéa", "aé"),
                     ("  a  ", " a")]:
        for name in ("strip", "lstrip", "rstrip"):
            add({"op": name, "in": s, "chars": chars, "out": getattr(s, name)(chars)})
    for s, sep, maxsplit in [("a,b,,c", ",", -1), ("a,b,,c", ",", 1), ("a,b,,c", ",", 0), ("", ",", -1),
                             ("中--文--", "--", -1), ("abc", "abc", -1), ("a😀b😀", "😀", 5),
                             (",a,", ",", -1)]:
        add({"op": "split", "in": s, "sep": sep, "maxsplit": maxsplit, "out": s.split(sep, maxsplit)})
    for s in SPLITLINES:
        for keep in (False, True):
            add({"op": "splitlines", "in": s, "keepends": keep, "out": s.splitlines(keep)})
    for s in CASE_TEXTS:
        for name in ("lower", "upper", "casefold"):
            add({"op": name, "in": s, "out": getattr(s, name)()})
    for s in NORMALIZE_TEXTS:
        add({"op": "nfkc", "in": s, "out": unicodedata.normalize("NFKC", s)})
        add({"op": "nfc", "in": s, "out": unicodedata.normalize("NFC", s)})
    s = "中文😀é\u0301abc"
    for start, end in [(0, None), (1, 3), (-3, None), (-3, -1), (2, 100), (5, 2), (-100, 2), (0, -100),
                       (100, None), (3, 3)]:
        add({"op": "slice", "in": s, "start": start, "end": end, "out": s[start:end]})
    for n in (0, 1, 3, 50):
        add({"op": "head", "in": s, "n": n, "out": s[:n]})
        add({"op": "tail", "in": s, "n": n, "out": s[-n:] if n else ""})
    for s, old, new in [("a.b.c", ".", "::"), ("中中文", "中", "x"), ("abc", "", "-"), ("", "", "-"),
                        ("aaa", "aa", "b"), ("😀é", "", "|")]:
        add({"op": "replace", "in": s, "old": old, "new": new, "out": s.replace(old, new)})
    return cases


def case_map():
    out = []
    for c in range(0x110000):
        if 0xD800 <= c <= 0xDFFF:
            continue
        ch = chr(c)
        lo, up, fold = ch.lower(), ch.upper(), ch.casefold()
        if lo != ch or up != ch or fold != ch:
            out.append([c, lo, up, fold])
    return out


# ---- regular expressions ---------------------------------------------------------------------

# (pattern, flags, subject, op, args)
RX = [
    # lookbehind, and lookbehind seeing text before the search position
    (r"(?<=\$)\d+", "", "cost $42 and 7", "finditer", {}),
    (r"(?<!\\)\$", "", r"a\$b$", "finditer", {}),
    (r"(?<=a)b", "", "ab", "search", {"pos": 1}),
    (r"(?<=中)文", "", "中文", "search", {"pos": 1}),
    (r"^b", "", "ab", "search", {"pos": 1}),
    (r"\Ab", "", "ab", "search", {"pos": 1}),
    (r"(?m)^b", "", "a\nb", "search", {"pos": 1}),
    (r"b", "", "ab", "match", {"pos": 1}),
    (r"b", "", "abb", "match", {"pos": 0}),
    (r"\bb", "", "ab b", "search", {"pos": 1}),
    (r"", "", "ab", "search", {"pos": 10}),
    (r"x", "", "中x", "search", {"pos": 1}),
    # scoped and leading flags
    (r"(?i:abc)d", "", "ABCd ABCD", "finditer", {}),
    (r"(?-i:a)b", "i", "aB AB ab", "finditer", {}),
    (r"(?s:.)+", "", "a\nb", "search", {}),
    (r"a(?m:$)", "", "a\nb", "search", {}),
    (r"(?i)(?m)^ab$", "", "x\nAB\n", "search", {}),
    (r"(?x) a b # c", "", "ab", "fullmatch", {}),
    (r"(?a)\w+", "", "naïve", "findall", {}),
    # (Python consults the global flags to pre-filter the first item, so each scoped group here
    # follows another item.)
    (r"-(?a:\w+)-\w+", "", "-naïve-naïve", "search", {}),
    (r"-(?u:\w+)-\w+", "a", "-naïve-naïve", "search", {}),
    (r"a(?a:\b)é", "", "aé", "search", {}),
    (r"a(?a:\B)é", "", "aé", "search", {}),
    (r"-(?a:[\W])", "", "-é", "search", {}),
    (r"-(?a:[^\w])", "", "-é", "search", {}),
    (r"-(?a:\s)", "", "-\u3000 ", "search", {}),
    (r"-(?a:[\S])+", "", "-\u3000 ", "search", {}),
    (r"-(?a:\d+)", "", "-١٢3", "search", {}),
    (r"-(?u:[\s\d]+)", "a", "-\u3000١", "search", {}),
    (r"(?x: a b )c d", "", "abc d", "search", {}),
    (r"a(?i)b", "", "ab", "search", {}),
    (r"(?L)a", "", "a", "search", {}),
    (r"(?-a:a)", "", "a", "search", {}),
    # Unicode \w \d \s \b
    (r"\w+", "", "naïve café 中文字 𝒳𝒴 ١٢٣ ⑴ x_y e\u0301", "findall", {}),
    (r"\W+", "", "a–b—c·d", "findall", {}),
    (r"\d+", "", "123 ١٢٣ ４５ ² ⅷ 𝟘𝟙", "findall", {}),
    (r"\D+", "", "a١b", "findall", {}),
    (r"\b\w", "", "中文abc def 𝒳y", "findall", {}),
    (r"\bfoo\b", "", "(foo) foobar", "finditer", {}),
    (r"\B", "", "", "search", {}),
    (r"\B", "", "ab", "search", {}),
    (r"\B", "", " ", "search", {}),
    (r"\s+", "", "a\x1cb\x1dc\x1ed\x1fe\u3000f\u00a0g\x85h\u200bi\ufeffj\u2028k", "findall", {}),
    (r"[\s]+", "", "a\x1c\u3000 b", "findall", {}),
    (r"\S+", "", "a\x1cb\u3000c\u200bd", "findall", {}),
    (r"[\S]+", "", "a\x1cb\u3000c", "findall", {}),
    (r"[^\S]+", "", "a\x1c\x85b", "findall", {}),
    (r"[^\s]+", "", "a\x1cb", "findall", {}),
    (r"[\s\S]+", "", "a\x1c\nb", "findall", {}),
    (r"[^\s\S]", "", "a\x1c\nb", "search", {}),
    (r"[^\S\n]+", "", "a \x1c\n\x85b", "findall", {}),
    (r"[\S\d]+", "", "ab 12\x1c", "findall", {}),
    (r"[^\S\d]+", "", "ab 12\x1c", "findall", {}),
    (r"[x\S]", "", "\x1c", "search", {}),
    (r"\s+", "a", "a\x1cb \t\x0bc\u3000d\x85e", "findall", {}),
    (r"\w+", "a", "naïve x_1", "findall", {}),
    (r"\d+", "a", "١٢3", "findall", {}),
    (r"\bé", "a", "aé", "search", {}),
    # astral ranges and escapes
    (r"[\U0001F600-\U0001F64F]+", "", "hi😀😃!🙏🚀", "findall", {}),
    (r"[✓\U0001D400-\U0001D7FF]", "", "x𝐀✓", "findall", {}),
    (r".", "", "😀中", "findall", {}),
    (r"[\u4e00-\u9fff]+", "", "abc中文def", "findall", {}),
    (r"\x41\u0042\U00000043", "", "ABC", "search", {}),
    (r"\N{EM DASH}", "", "a—b", "search", {}),
    (r"\N{em dash}", "", "a—b", "search", {}),
    (r"\N{NOSUCH NAME}", "", "a", "search", {}),
    (r"\101\0", "", "A\x00", "search", {}),
    (r"(a)\1", "", "aa", "search", {}),
    (r"(?P<x>a)(?P=x)", "", "aa", "search", {}),
    (r"[\x41-\x43]+", "", "ABCD", "search", {}),
    (r"\a\f\v", "", "\a\f\v", "search", {}),
    (r"[\b]", "", "\b", "search", {}),
    (r"\q", "", "q", "search", {}),
    (r"\u12", "", "q", "search", {}),
    (r"\$\.\-\#\&\~\:", "", "$.-#&~:", "search", {}),
    (r"\é", "", "é", "search", {}),
    (r"[\w-z]", "", "a", "search", {}),
    (r"[a-\d]", "", "a", "search", {}),
    (r"[\w-]+", "", "a-b c", "search", {}),
    (r"[[:alpha:]]+", "", "ab[:]", "findall", {}),
    (r"[]a]+", "", "a]b", "findall", {}),
    (r"[^]a]+", "", "a]bc", "findall", {}),
    (r"[a^]+", "", "^a", "findall", {}),
    (r"[--/]+", "", "-./0", "findall", {}),
    (r"[a-]+", "", "a-b", "findall", {}),
    (r"[\x2a-\x2c\-]+", "", "*+,-.", "findall", {}),
    (r"\x2a\x2e\052\u005b", "", "*.*[", "search", {}),
    (r"[z-a]", "", "a", "search", {}),
    # $ and \Z
    (r"abc$", "", "abc\n", "search", {}),
    (r"abc$", "", "abc\n\n", "search", {}),
    (r"abc\Z", "", "abc\n", "search", {}),
    (r"abc\Z", "", "abc", "search", {}),
    (r"$", "m", "a\nb\n", "finditer", {}),
    (r"^", "m", "a\n", "finditer", {}),
    (r"^", "m", "a\nb", "finditer", {}),
    (r".+", "", "a\rb\nc", "findall", {}),
    (r".+", "s", "a\rb\nc", "findall", {}),
    # quantifier forms
    (r"x{,2}", "", "xxx", "findall", {}),
    (r"x{2,}", "", "x xx xxx", "findall", {}),
    (r"x{,}", "", "xx", "findall", {}),
    (r"a{", "", "a{", "search", {}),
    (r"a{1,2", "", "a{1,2", "search", {}),
    (r"a{}", "", "a{}", "search", {}),
    (r"a{x}", "", "a{x}", "search", {}),
    (r"a{1, 2}", "", "a{1, 2}", "search", {}),
    (r"a*+a", "", "aaa", "search", {}),
    (r"(?>a+)b", "", "aab", "search", {}),
    (r"(a)?(?(1)b|c)", "", "ab c", "finditer", {}),
    (r"(?P<q>a)?(?(q)b|c)", "", "ab c", "finditer", {}),
    (r"x**", "", "x", "search", {}),
    (r"(*FAIL)|a", "", "a", "search", {}),
    (r"(*LIMIT_MATCH=1)a", "", "a", "search", {}),
    # verbose
    ("a b # comment [\n c", "x", "abc", "fullmatch", {}),
    ("[ ]x", "x", " x", "search", {}),
    (r"a\ b", "x", "a b", "search", {}),
    ("a[#]b", "x", "a#b", "search", {}),
    ("a\u3000b", "x", "a\u3000b", "search", {}),
    ("a\u2028b", "x", "a\u2028b", "search", {}),
    ("a #x\u2028b\nc", "x", "ac", "search", {}),
    ("a{1, 2}", "x", "a{1, 2}", "search", {}),
    # groups, match, fullmatch, search
    (r"(?P<y>\d{4})-(?P<m>\d\d)(-(?P<d>\d\d))?", "", "on 2024-05 ok", "search", {}),
    (r"a|ab", "", "ab", "fullmatch", {}),
    (r"a|ab", "", "ab", "match", {}),
    (r"(a)|(b)", "", "b", "fullmatch", {}),
    (r"b", "", "ab", "fullmatch", {}),
    (r"(?<n>a)", "", "a", "search", {}),
    (r"(a", "", "a", "search", {}),
    (r"a)", "", "a", "search", {}),
    (r"[a", "", "a", "search", {}),
    (r"\8", "", "a", "search", {}),
    # case-insensitive matching beyond ASCII
    (r"straße", "i", "STRASSE", "search", {}),
    (r"straße", "i", "STRAẞE", "search", {}),
    (r"σ+", "i", "Σςσ", "search", {}),
    (r"é", "i", "É", "search", {}),
    (r"ǆ+", "i", "ǅǄǆ", "search", {}),
    (r"s+", "i", "Ssſ", "search", {}),
    (r"k+", "i", "kKK", "search", {}),
    (r"[à-ÿ]+", "i", "ÀÉÎ", "search", {}),
    (r"i", "i", "İı", "findall", {}),
    (r"ﬁ", "i", "FI ﬁ", "findall", {}),
    (r"[α-ω]+", "i", "ΑΒΓ", "search", {}),
    (r"𐐨", "i", "𐐀", "search", {}),
    (r"[^i]+", "i", "İıIix", "findall", {}),
    (r"[h-j]+", "i", "İıIix", "findall", {}),
    (r"\x49", "i", "İı", "findall", {}),
    (r"(?-i:i)", "i", "İıIi", "findall", {}),
    (r"ﬅ", "i", "ﬆ", "search", {}),
    (r"[ΐ]", "i", "ΐ", "search", {}),
    # empty matches in finditer / sub / split
    (r"x*", "", "abxd", "finditer", {}),
    (r"x*", "", "abxd", "sub", {"repl": "-", "count": 0}),
    (r"x*", "", "axbc", "split", {"maxsplit": 0}),
    (r"", "", "中😀", "sub", {"repl": "|", "count": 0}),
    (r"", "", "中😀", "finditer", {}),
    (r"(?=b)", "", "abab", "sub", {"repl": "-", "count": 0}),
    (r"\b", "", "a b", "split", {"maxsplit": 0}),
    (r"a*", "", "baaac", "sub", {"repl": "<\\g<0>>", "count": 0}),
    (r"a|", "", "xay", "finditer", {}),
    (r"(?m)^", "", "a\nb\n", "sub", {"repl": "> ", "count": 0}),
    (r"x*", "", "xx", "sub", {"repl": "-", "count": 2}),
    # sub templates
    (r"(?P<y>\d{4})-(?P<m>\d\d)", "", "2024-05, 1999-12", "sub", {"repl": r"\g<m>/\g<y>", "count": 0}),
    (r"(\w)(\w)", "", "ab cd", "sub", {"repl": r"\2\1", "count": 0}),
    (r"(\w)(\w)", "", "ab cd", "sub", {"repl": r"\g<2>0\g<1>", "count": 1}),
    (r"(a)(b)?", "", "ac ab", "sub", {"repl": r"[\2]", "count": 0}),
    (r"a", "", "xa", "sub", {"repl": r"\n\t\\\&\a\b\f\v\r", "count": 0}),
    (r"a", "", "xa", "sub", {"repl": r"\0\01\101", "count": 0}),
    (r"a", "", "xa", "sub", {"repl": r"\x41", "count": 0}),
    (r"a", "", "xa", "sub", {"repl": r"\101\07", "count": 0}),
    (r"a", "", "xa", "sub", {"repl": "\\é中", "count": 0}),
    (r"(a)", "", "a", "sub", {"repl": r"\g<0>\g<1>", "count": 0}),
    (r"(a)", "", "a", "sub", {"repl": r"\3", "count": 0}),
    (r"(a)", "", "a", "sub", {"repl": r"\g<name>", "count": 0}),
    (r"(a)", "", "a", "sub", {"repl": r"\g<1", "count": 0}),
    (r"(a)", "", "a", "sub", {"repl": r"\q", "count": 0}),
    (r"(a)", "", "a", "sub", {"repl": "\\", "count": 0}),
    (r"(a)", "", "a", "sub", {"repl": r"\g<-1>", "count": 0}),
    (r"((((((((((a))))))))))", "", "a", "sub", {"repl": r"\10|\g<1>0", "count": 0}),
    (r"\d", "", "a1b2c3", "subn", {"repl": "#", "count": 2}),
    (r"(\w+) (\w+)", "", "hello world", "expand", {"repl": r"\2 \1\n\g<0>"}),
    # split
    (r"(-)|(\+)", "", "a-b+c", "split", {"maxsplit": 0}),
    (r"[,;]", "", "a,b;c,d", "split", {"maxsplit": 2}),
    (r",", "", "", "split", {"maxsplit": 0}),
    (r"(,)", "", ",a,", "split", {"maxsplit": 0}),
    (r"\s+", "", "  中 文\u3000x ", "split", {"maxsplit": 0}),
]

ESCAPES = ["a.b*c", "中文 -#&~", "\t\n\r\v\f", "()[]{}?*+|^$\\", "plain_text-1", "!@%=:<>'\"`,/", "😀"]


def flags_of(letters):
    f = 0
    for ch in letters:
        f |= FLAG_LETTERS[ch]
    return f


def rx_case(pattern, letters, subject, op, args):
    case = {"pattern": pattern, "flags": letters, "subject": subject, "op": op}
    case.update(args)
    try:
        rx = re.compile(pattern, flags_of(letters))
    except re.error:
        case["error"] = "pattern"
        return case
    if "pos" in args:
        pos = args["pos"]
        case["pos"] = byte_offset(subject, min(pos, len(subject))) + max(0, pos - len(subject))
    try:
        if op in ("search", "match"):
            m = getattr(rx, op)(subject, args.get("pos", 0))
            case["out"] = spans(m) if m else None
        elif op == "fullmatch":
            m = rx.fullmatch(subject)
            case["out"] = spans(m) if m else None
        elif op == "finditer":
            case["out"] = [spans(m) for m in rx.finditer(subject)]
        elif op == "findall":
            case["out"] = [m.group(0) for m in rx.finditer(subject)]
        elif op == "sub":
            case["out"] = rx.sub(args["repl"], subject, args["count"])
        elif op == "subn":
            case["out"] = list(rx.subn(args["repl"], subject, args["count"]))
        elif op == "split":
            case["out"] = rx.split(subject, args["maxsplit"])
        elif op == "expand":
            case["out"] = rx.search(subject).expand(args["repl"])
        else:
            raise ValueError(op)
    except (re.error, IndexError):
        case["error"] = "template"
    return case


def main():
    if sys.version_info[:2] != (3, 11):
        print("warning: the table was made with Python 3.11; this is", sys.version.split()[0])
    table = {
        "python": sys.version.split()[0],
        "unicode": unicodedata.unidata_version,
        "decode": [[b.hex(), b.decode("utf-8", "replace")] for b in DECODE],
        "isspace": [c for c in range(0x110000) if chr(c).isspace()],
        "text": text_cases(),
        "classes": [
            {"pattern": p, "flags": f, "ranges": ranges(p, flags_of(f))}
            for p, f in [(r"\w+", ""), (r"\d+", ""), (r"\s+", ""), (r"[^\W\d]+", ""), (r"\w+", "a"),
                         (r"\s+", "a"), (r"[a-z]+", "i"), (r"[α-ω]+", "i"), (r"ß", "i"), (r"k", "i"),
                         (r"i", "i"), (r"σ", "i"), (r"[^\S\n]+", "")]
        ],
        "rx": [rx_case(*c) for c in RX],
        "escape": [[s, re.escape(s)] for s in ESCAPES],
        "case_map": case_map(),
    }
    OUT.parent.mkdir(parents=True, exist_ok=True)
    lines = ["{"]
    keys = list(table)
    for k, key in enumerate(keys):
        value = table[key]
        comma = "," if k + 1 < len(keys) else ""
        if isinstance(value, list) and value and not isinstance(value[0], int):
            lines.append(json.dumps(key) + ": [")
            lines.append(",\n".join(" " + json.dumps(v, ensure_ascii=False) for v in value))
            lines.append("]" + comma)
        else:
            lines.append(json.dumps(key) + ": " + json.dumps(value, ensure_ascii=False) + comma)
    lines.append("}")
    OUT.write_text("\n".join(lines) + "\n", encoding="utf-8")
    print("wrote", OUT)


if __name__ == "__main__":
    main()
