#!/usr/bin/env python3
"""Golden table of the Marian translation patterns: every pattern's matches under Python's `re`.

Writes code/marian_runner/tests/golden/marian_patterns.json; the C++ test compares its own
pattern texts, flags and matches with it. Run from the repository root: python3 tools/golden_marian_runner.py
"""
import json
import re

PATTERNS = [
    ('ATOM', 'ROVUKEEP\\d{6}END|(?<!`)(`+)(?!`)[^`\\n]+?\\1(?!`)|(?m:^[ \\t]{0,3}\\[[^\\]\\n]+\\]:[ \\t]*)|!\\[[^\\]]*\\]\\([^\\n)]*\\)|\\\\\\[.*?\\\\\\]|\\\\\\(.*?\\\\\\)|\\$\\$.*?\\$\\$|(?<![\\\\$])\\$(?!\\$)[^\\n$]+?\\$(?!\\$)|https?://[^\\s<>]+|[A-Za-z0-9_.+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,}|\\[(?:\\^[^\\]\\n]+|\\d+|(?:\\\\?[*∗†‡])+)\\]|\\\\[\\\\`*_{}\\[\\]()#+\\-.!|>~]|[✓✔✗✕√\\U0001D400-\\U0001D7FF]|\\((?:[A-Z]\\.)?\\d+(?:[.\\-]\\d+)*[a-z]?\\)', 's'),
    ('HARD', '(?ms)^ {0,3}(`{3,}|~{3,})[^\\n]*\\n.*?^ {0,3}\\1[ \\t]*$|<!--.*?-->|</?[A-Za-z][^>]*>|(?m:^[ \\t]*(?:>[ \\t]*)*(?:#{1,6}[ \\t]+|(?:[-+*]|\\d+[.)])[ \\t]+(?:\\[[ xX]\\][ \\t]+)?))|(?m:^[ \\t]*(?:>[ \\t]*)+)|(?m:^[ \\t]*\\|?[ \\t]*:?-{3,}:?[ \\t]*(?:\\|[ \\t]*:?-{3,}:?[ \\t]*)+\\|?[ \\t]*$)|\\n|(?<!\\\\)[|()#]|\\*{1,3}|_{1,3}|~~|(?<!\\\\)\\[|\\]\\([^\\n)]*\\)|\\](?:\\[[^\\]\\n]*\\])?', ''),
    ('MARKER', 'ROVUKEEP\\d{6}END', ''),
    ('DATE', '\\b(January|February|March|April|May|June|July|August|September|October|November|December)\\s+(\\d{1,2}),?\\s+(\\d{4})\\b', 'i'),
    ('MONTH_YEAR', '\\b(January|February|March|April|May|June|July|August|September|October|November|December)\\s+(\\d{4})\\b', 'i'),
    ('GROUPED', '(?<![A-Za-z\\d])\\d{1,3}(?:,[ \\t]*\\d{3})+(?:\\.\\d+)?(?!\\d)', ''),
    ('FULL_WIDTH', '（[^）\\n]*[\\u4e00-\\u9fff][^）\\n]*）', ''),
    ('IDENTIFIER', '(?<!\\w)[A-Za-z]{1,12}\\d+(?:\\.\\d+)*(?:[-–][A-Za-z0-9]+)*(?!\\w)|(?<![\\w.])v?\\d+(?:\\.\\d+){2,}(?:[-+][A-Za-z0-9.]+)?(?![\\w.])', ''),
    ('NAMES', '(?<!\\w)[A-Za-z][A-Za-z0-9]*(?:_[A-Za-z0-9]+)+(?!\\w)|(?<!\\w)[A-Za-z][a-z]+(?:[A-Z][A-Za-z0-9]*)+(?!\\w)', ''),
    ('ABBREVIATION', '\\b[A-Z][A-Z0-9]{1,11}s?\\b', ''),
    ('RANGE', '\\bfrom\\s+(zero|one|two|three)\\s+to\\s+(zero|one|two|three)\\b', 'i'),
    ('LABELS', '（[^）\\n]*[\\u4e00-\\u9fff][^）\\n]*）|[\\u4e00-\\u9fff]+|\\([A-Z][A-Z0-9 .\\-]{0,20}\\)|\\b(?:CPLEX|Gurobi|Maxout|MILPs?|ICNNs?|CMN|RN|CG)\\b', ''),
    ('NUMBER', '(?<![A-Za-z\\d])[-+]?\\d+(?:,\\d{3})*(?:\\.\\d+)?(?:[eE][-+]?\\d+)?', ''),
    ('CITATION', '\\([^()\\n]{0,220}\\b(?:19|20)\\d{2}[a-z]?[^()\\n]{0,220}\\)', ''),
    ('YEAR', '\\b(?:19|20)\\d{2}[a-z]?\\b', ''),
    ('WORD', '[^\\W\\d_]+', ''),
    ('REFS', '\\b(?:see|also|theorem|proposition|lemma|corollary|section|figure|table)\\b', 'i'),
    ('DIGIT_RUN', '\\d+', ''),
    ('COMMA_NUMBER', '\\d{1,3}(?:,[ \\t]*\\d{3})+', ''),
    ('SEPARATORS', '[, \\t]', ''),
    ('SENTENCE_GAP', '(?<=[.!?;。！？；])\\s+', ''),
    ('SPACE_GAP', '\\s+', ''),
    ('REPAIR_CITATION', '\\([^()\\n]*\\b(?:19|20)\\d{2}[a-z]?[^()\\n]*\\)', ''),
    ('REPAIR_SENTENCES', '(?<=[.!?;。！？；])\\s+(?=[A-Z\\u4e00-\\u9fff])', ''),
    ('REPAIR_CLAUSES', '(?<=[,;:，；：])\\s+|(?<=[.!?。！？])\\s+(?=[A-Z\\u4e00-\\u9fff])', ''),
    ('PHRASE', '[A-Za-z][A-Za-z ,\\-]{0,120}', ''),
    ('CAPITALS', '[A-Z]{4,20}', ''),
    ('TRAILING', '[。.!！?？]+$', ''),
    ('REPEATED', '([\\u4e00-\\u9fff]{2,12})\\1+|([\\u4e00-\\u9fff])\\2{2,}', ''),
    ('DOUBLED_WORD', '\\b([A-Za-z]+)\\s+\\1\\b', 'i'),
    ('RUN_SENTENCE_END', '(?<=[.!?])\\s+(?=[A-Z“"])', ''),
    ('RUN_ABBREVIATION', '\\b(?:e\\.g|i\\.e|et al|Fig|Eq|No|Dr|Mr|Mrs|Prof|Sec|vs|[A-Z])\\.$', ''),
    ('LETTERS', '[A-Za-z]{2}', ''),
    ('HAN', '[\\u4e00-\\u9fff]', ''),
    ('ASCII_WORD', '[A-Za-z]{3,}', ''),
    ('DOLLAR_WORD', '\\b(?:dollars?|USD)\\b', 'i'),
    ('DOLLAR_AFTER', '^\\s*美元', ''),
    ('DELIMITER', '(?<!\\\\)\\$|\\\\[()[\\]]', ''),
    ('DIGIT_COUNT', '(?<![A-Za-z\\d.])\\d+(?![\\d.])', ''),
]

SUBJECTS = [
    "",
    "We use ROVUKEEP000012END and `a|b` and ``x`y`` here.\n[ref]: http://x.org/a_(b). and ![img](p.png)",
    "Display \\[ a \\] and \\( b \\) and $$c\n$$ and $d$ but $$ not \\$5 and $e$$f$.",
    "Mail a.b+c@ex-ample.org, see [^n1], [12], [*], [\\*†], (1), (A.2), (3.1a), (2-4), \\_ and √ 𝐱 ✓.",
    "## Title\n> quote\n- [x] item\n1) step\n|a|b|\n|---|:---:|\n```py\ncode\n```\n<!-- c\n--> <b>bold</b> **s** __u__ ~~d~~ [l](t) [r][lab] \\[x",
    "March 5, 2021 and march 05 2021 and Auguſt 3, 2020 and 5 May 2020; SEPTEMBER 2021.\n",
    "1,234,567.5 and 12, 345 and 10, 200 but 2019, 2020 and 1,2345 and a1,234; -2 +3.14 1e-3 6.02E+23",
    "（中文说明） 中文NASA ResNet50 COCO2017 S1–S3 v1.2.3 2.0.1-beta max_new_tokens LayerNorm BatchNorm",
    "THE AND IS IEEE GPUs MILPs CPLEX Gurobi (MILP) (A.1) (B) From Two To Zero, from one to three.",
    "(see also Section 2, 2019) (Smith et al., 2020a) (we measured it in 2019) (e.g., Smith, 2019) (van der Berg, 2019) (1899) (21000)",
    "One two. Three four! Five? Six; 七。八！九？十；\u3000end.\n",
    "It holds (Smith. Jones 2019) here. Next, a: b; c， d. E 中文. 好",
    "ABSTRACT Hello world, a-b c 好好 好好好 方法方法 the The end 。。.!！?？\n",
    "See Fig. 2 here. Then Mr. X. “Quoted” too. \"Straight\" e.g. Yes. vs. No. ok",
    "Let 101 x + y 102 be 103 z 104 美元 and 10 dollars USD $ \\( \\) \\[ \\] \\$ 𝑥𝑦",
    "x3 B2 3.5 3个 第3 07 7 ROVUKEEP000007END 12. 13.4 (5) 0\n",
]


def main():
    out = {"subjects": SUBJECTS, "patterns": []}
    for name, text, flags in PATTERNS:
        value = 0
        if "i" in flags:
            value |= re.IGNORECASE
        if "s" in flags:
            value |= re.DOTALL
        compiled = re.compile(text, value)
        cases = []
        for index, subject in enumerate(SUBJECTS):
            found = [[m.start(), m.end()] + [m.group(g) for g in range(1, compiled.groups + 1)]
                     for m in compiled.finditer(subject)]
            cases.append({"subject": index, "matches": found})
        out["patterns"].append({"name": name, "pattern": text, "flags": flags, "cases": cases})
    with open("code/marian_runner/tests/golden/marian_patterns.json", "w", encoding="utf-8") as handle:
        json.dump(out, handle, ensure_ascii=False, indent=1)
        handle.write("\n")


if __name__ == "__main__":
    main()
