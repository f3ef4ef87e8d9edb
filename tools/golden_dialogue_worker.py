#!/usr/bin/env python3
"""Writes code/dialogue_worker/tests/golden/dialogue_worker.json: what Python's `re` gives for the
chat turn's patterns (the thinking split, the bare citation and the citation with its link tail) on
a set of subjects, and the answers of direct transcriptions of the thinking split of a streamed
local answer, of the join of an answer with its continuation, and of the citation check. The C++ tests compare against this table. Standard library
only; run once from the repository root:
    python3 tools/golden_dialogue_worker.py
"""

import json
import re

from golden_patterns import pattern_cases

# name -> (pattern text, flags): the same table as the C++ module's.
PATTERNS = {
    "THINKING": (r"<think>(.*?)(?:</think>|$)", re.S),
    "THINKING_BLOCK": (r"<think>.*?</think>", re.S),
    "BARE_CITATION": (r"[\[【［]([LWB]\d+)[\]】］]", 0),
    "LINK_CITATION": (r"[\[【［]([LWB]\d+)[\]】］](?:\([^\s()]+(?:\([^()\s]*\)[^\s()]*)*\))?", 0),
}

SUBJECTS = [
    "", "<think>", "<think>abc", "<think>abc\n", "<think>abc\n\n", "<think>a\nb</think>\n\n答", "<think></think>",
    "<think>x</think>中<think>y</think>后", "前</think>中</think>后", "答<think>x</think>案<think>未完", "<thi",
    "<think>abc</thi", "<THINK>a</THINK>", "见[L1]与【L2】、［W3］和[L2】", "[L07][B1][l1][ L1 ][L1, L2]",
    "[L１２]【W٣】", "[L1](https://a.b/c) [W2]", "<think>[L1]</think>[L2]",
    "[W1](https://x.org/wiki/A_(b)_c)后", "[W1](https://x.org/a(b)c(d)e)", "[W1](a((b)))", "[W1]()", "[W1](a b)",
    "[W1](a)(b)", "[L1](see\u3000page)", "[L1](a\u00a0b)", "[L1](a(b c))", "［L2］(x)【L3]", "[L2][L2](x)",
    "[L1](a\x1cb)", "[L1](a\u2028b)", "[L1](a\x85b)",
]

SPLITS = [
    "<think>abc", "<think>abc\n", "<think>\n 想法 \n</think>\n\n答案", "<think>想法</think>答案", "前</think>中</think>后",
    "答<think>x</think>案<think>未完", "<thi", "<think>abc</thi", "<think></think>", "<think>a</think>\n<think>b</think>c",
    "  无标签的回答", "<think>\u3000全角空白\u3000</think>\u3000答",
]

UNIQUE = "".join(chr(0x4E00 + i) for i in range(2001))

JOINS = [
    ["", "abc"], ["abc", ""], ["abcdefghij", "cdefghijKLM"], ["abcdefghij", "defghijKLM"], ["前文前文前文前文", "前文前文前文前文后"],
    ["开头，前一段的结尾部分", "前一段的结尾部分和续写"], ["x" * 2100, "x" * 2100 + "y"], ["a" * 7, "a" * 7],
    ["12345678", "12345678"], ["ab" * 10, "ab" * 6 + "c"],
    # Overlaps of 2000 and 2001 characters that repeat nowhere inside (CJK, so characters are not bytes).
    ["前" + UNIQUE[:2000], UNIQUE[:2000] + "后"], ["前" + UNIQUE[:2001], UNIQUE[:2001] + "后"],
]


# Evidence of the citation cases: two local entries, a public one with its address and one without.
CONTEXTS = [
    {"label": "L1"}, {"label": "L2", "kind": "paper"}, {"label": "W1", "kind": "web", "url": "https://x.org/a"},
    {"label": "W2", "kind": "web", "url": ""}, {"label": "W3", "kind": "web"},
]

CITATIONS = [
    "见[L1]与【L2】、［L2］和[L2】。", "[L07] 与 [L7]", "[B1][L3][W9]", "[L１]与【W٣】", "[W1](https://x.org/a)正文",
    "[W2](https://y.org)与[W3]", "[L9](https://x.org/wiki/A_(b)_c)后", "[L1] (see page 3)", "[L1](see page 3)",
    "[L1, L2][ L1 ][l1]", "[L1](a((b)))", "[W1]()", "[L1]-[L2]", "没有引用的回答", "[L1]（[L2]）", "[L1][L2](x)[W1](y(z))",
    "[L1](a\x1fb)c",
]


def checked_citations(text, contexts, enabled=True):
    known = {item["label"] for item in contexts if item.get("kind") != "web" or item.get("url")}

    def mark(m):
        if not enabled:
            return ""
        return f"[{m.group(1)}]" if m.group(1) in known else "（未核实的引文）"

    return re.sub(PATTERNS["LINK_CITATION"][0], mark, text)


def split(raw, thinking):
    """The thinking text and the visible text of a raw local answer, before citations."""
    thought = ""
    if thinking:
        found = re.search(r"<think>(.*?)(?:</think>|$)", raw, re.S)
        if found:
            thought = found.group(1).strip()
    text = re.sub(r"<think>.*?</think>", "", raw, flags=re.S)
    if "<think>" in text:
        text = text.split("<think>", 1)[0]
    if "</think>" in text:
        text = text.rsplit("</think>", 1)[1]
    return [thought, text]


def join(existing, fresh):
    if not existing:
        return fresh
    if not fresh:
        return existing
    for size in range(min(len(existing), 2000, len(fresh)), 7, -1):
        if existing[-size:] == fresh[:size]:
            return existing + fresh[size:]
    return existing + fresh


def main():
    patterns = []
    for name, (text, flags) in PATTERNS.items():
        cases = pattern_cases(re.compile(text, flags), SUBJECTS)
        patterns.append({"name": name, "pattern": text, "flags": "s" if flags & re.S else "", "cases": cases})
    splits = [{"raw": raw, "thinking": thinking, "split": split(raw, thinking)} for raw in SPLITS for thinking in (True, False)]
    joins = [{"existing": a, "fresh": b, "joined": join(a, b)} for a, b in JOINS]
    citations = [{"text": text, "enabled": enabled, "checked": checked_citations(text, CONTEXTS, enabled)}
                 for text in CITATIONS for enabled in (True, False)]
    table = {"subjects": SUBJECTS, "patterns": patterns, "splits": splits, "joins": joins, "contexts": CONTEXTS,
             "citations": citations}
    with open("code/dialogue_worker/tests/golden/dialogue_worker.json", "w", encoding="utf-8") as f:
        json.dump(table, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
