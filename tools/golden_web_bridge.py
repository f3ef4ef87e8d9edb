#!/usr/bin/env python3
"""Writes shell/tests/golden/web_bridge_encoders.inc: texts with their JSON string literal (made
with json.dumps, non-ASCII kept) and their percent-encoded UTF-8 form (made with
urllib.parse.quote_from_bytes, "~" encoded too); for both, lone surrogates become U+FFFD first.

    python3 tools/golden_web_bridge.py > shell/tests/golden/web_bridge_encoders.inc
"""
import json
import urllib.parse

TEXTS = [
    "",
    "a b~",
    "C:\\Users\\论文\\paper.md",
    '"quoted"',
    "tab\tline\nfeed\r\x01\x08\x0c\x1f",
    "\x7f\x80",
    "Zoë",
    "\U0001F600",
    "\ud800",
    "x\udc00y",
    "/?&=#%+",
    "-._",
    "\u2028",
]


def repaired(text):
    return text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")


def json_quote(text):
    return json.dumps(repaired(text), ensure_ascii=False)


def percent(text):
    return urllib.parse.quote_from_bytes(repaired(text).encode("utf-8"), safe="").replace("~", "%7E")


def units(text):
    data = text.encode("utf-16-le", "surrogatepass")
    return "{" + ", ".join("0x%04x" % int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)) + "}"


def main():
    print("// Made by tools/golden_web_bridge.py; {text, JSON literal, percent form}, as UTF-16 units.")
    for text in TEXTS:
        print("{%s, %s, L\"%s\"}," % (units(text), units(json_quote(text)), percent(text)))


if __name__ == "__main__":
    main()
