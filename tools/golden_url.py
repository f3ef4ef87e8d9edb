#!/usr/bin/env python3
"""Writes base/tests/golden/url.json: Python's urllib.parse.urlsplit on a table of URLs."""
import json
import os
from urllib.parse import urlsplit

CASES = [
    "https://api.example.com/v1",
    "HTTPS://User:Pass@API.Example.com:8443/v1?x=1#frag",
    "http://127.0.0.1:8080",
    "http://[::1]:9000/v1",
    "http://[fe80::1%25Eth0]/",
    "https://h/p?",
    "https://h/p#",
    "https://@h/",
    "https://u@h/",
    "https://u:@h/",
    "  \x01https://h/p",
    "https://h\t/p\n",
    "//h/p",
    "h/p",
    "mailto:someone@example.com",
    "1http://h/",
    "https://[v1.fe]/",
    "https://例子.测试/v1",
    "https://xn--fsqu00a.xn--0zwm56d/",
    "https://a.b:notaport/",
    "ftp://files.example.com/x",
    "https://[::1/",
    "https://::1]/",
    "https://[127.0.0.1]/",
    "https://[zz]/",
    "https://h\uff03x/",
    "https://h\u2100/",
]


def main():
    rows = []
    for url in CASES:
        try:
            p = urlsplit(url)
            rows.append({
                "url": url,
                "scheme": p.scheme,
                "netloc": p.netloc,
                "path": p.path,
                "query": p.query if "?" in url else None,
                "fragment": p.fragment if "#" in url else None,
                "username": p.username,
                "password": p.password,
                "hostname": p.hostname or "",
            })
        except ValueError:
            rows.append({"url": url, "error": True})
    out = os.path.join(os.path.dirname(__file__), "..", "base", "tests", "golden", "url.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump(rows, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
