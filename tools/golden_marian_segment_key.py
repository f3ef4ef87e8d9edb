#!/usr/bin/env python3
"""Writes code/engine_models/tests/golden/marian_segment_keys.json: Python's own key text, SHA-256 and entry
path of the Marian segment cache for a set of key records.

The key is the SHA-256 of json.dumps(record, sort_keys=True, ensure_ascii=False) encoded as UTF-8;
the entry is opus-translation-segments/<first two hex digits>/<key>.json below work/cache. Standard
library only. Run once from the repository root; the table is committed and the C++ tests read it.
"""

import hashlib
import json
import os

VERSION = "marian-markdown-v15-source-guided-repair"
IDENTITY = "0" * 63 + "1"

RECORDS = [
    {"version": VERSION, "model_identity": IDENTITY, "path": "None", "glossary": [], "source": "The model."},
    {"version": VERSION, "model_identity": IDENTITY, "path": "/models/opus-mt-en-zh",
     "glossary": [{"source": "newsvendor", "target": "报童", "case_sensitive": False}],
     "source": "The newsvendor orders $q$ units (Smith, 2020).\n\nNext paragraph\u2028with U+2028."},
    {"version": VERSION, "model_identity": IDENTITY, "path": "C:\\模型\\opus",
     "glossary": [{"target": "供应链", "source": "Supply Chain", "case_sensitive": True}],
     "source": "Quote \" backslash \\ tab \t nbsp \u00a0 astral \U0001D465 emoji \U0001F600"},
    {"version": VERSION, "model_identity": IDENTITY, "path": "1.5", "glossary": [{"weight": 0.1, "n": 10**20}],
     "source": ""},
]


def main():
    cases = []
    for record in RECORDS:
        text = json.dumps(record, sort_keys=True, ensure_ascii=False)
        key = hashlib.sha256(text.encode("utf-8")).hexdigest()
        cases.append({"record": record, "text": text, "key": key,
                      "entry": "opus-translation-segments/%s/%s.json" % (key[:2], key)})
    out = os.path.join("code", "engine_models", "tests", "golden", "marian_segment_keys.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump({"cases": cases}, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
