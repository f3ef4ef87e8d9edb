#!/usr/bin/env python3
"""Writes code/dialogue_worker/tests/golden/lookup.json: what Python's `re` gives for the patterns
of the chat turn's lookup checks (an answer that says it cannot go online, a W citation) on a set
of subjects. The C++ tests compare against this table. Standard library only; run once from the
repository root:
    python3 tools/golden_dialogue_worker_lookup.py
"""

import json
import re

from golden_patterns import pattern_cases

# name -> (pattern text, flags): the same table as the C++ module's.
PATTERNS = {
    "REFUSAL": (r"^(?:对不起[，,。\s]*|抱歉[，,。\s]*|很遗憾[，,。\s]*|由于|作为[^，。\n]{0,20}[，,]\s*)*(?:我|本模型)"
                r"(?:目前|暂时|现在)?(?:无法|不能|不具备)(?:直接|实时)?(?:上网|联网|浏览互联网|访问互联网|访问外部网站)", 0),
    "W_CITATION": (r"\[W\d+\]", 0),
}

SUBJECTS = [
    "", "抱歉，我无法联网", "对不起，抱歉。我目前无法直接上网查询", "很遗憾 我不具备实时访问互联网的能力",
    "作为一个语言模型，我不能访问外部网站", "作为一个非常非常非常非常非常非常非常长的语言模型名称，我无法联网",
    "由于本模型暂时无法浏览互联网", "我可以联网", "根据资料，我无法联网", "抱歉\u3000\n我无法上网", "我无法 上网",
    "见 [W1] 与 [W12]", "[w1] [W] [L1] 【W2】", "[W١٢]", "[W1](https://doi.org/10.1/x)", "W3]",
]


def main():
    patterns = []
    for name, (text, flags) in PATTERNS.items():
        cases = pattern_cases(re.compile(text, flags), SUBJECTS)
        patterns.append({"name": name, "pattern": text, "flags": "", "cases": cases})
    table = {"subjects": SUBJECTS, "patterns": patterns}
    with open("code/dialogue_worker/tests/golden/lookup.json", "w", encoding="utf-8") as f:
        json.dump(table, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
