#!/usr/bin/env python3
"""Writes code/paper_translation_units/tests/golden/paper_translation.json: what Python's `re` and
`decimal` give for the paper translation's patterns and for the pure operations built on them
(prose views, word tests, numbers, contact lines, term finder, formula bodies, the unit plan),
from a direct transcription of their rules. The C++ tests compare against this table.
Standard library only; run once from the repository root:
    python3 tools/golden_paper_translation.py
"""

import decimal
import json
import os
import random
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from golden_engine_math import MATH, BARE_MATH_SYMBOLS, URL_LABEL_LINK  # noqa: E402

I, M, S = re.I, re.M, re.S

REFERENCE_DEFINITION = (r"(?m:^[ \t]*(?:>[ \t]*)*\[(?!\^)[^\]\n]+\]:[ \t]*(?:data:image/|https?://|<[^>\n]+>"
                        r"|[^ \t\n]+\.(?:png|jpe?g|gif|webp|svg|pdf|html?|md)\b)[^\n]*$)")
SCRIPT_IDENTITY_TEXT = r"<(?:sub|sup)\b[^>]*>.*?</(?:sub|sup)\s*>"
ATOMS_TEXT = (r"(?ms)^ {0,3}(`{3,}|~{3,})[^\n]*\n.*?^ {0,3}\1[ \t]*$|`[^`\n]+`|\$\$.*?\$\$|\\\[.*?\\\]|\\\(.*?\\\)"
              r"|(?<![\\$])\$(?!\$)[^\n$]+?\$(?!\$)|<table\b.*?</table>"
              r"|!\[[^\]\n]*\]\([^\n)]*\)|!\[[^\]\n]*\]\[[^\]\n]*\]|<img\b[^>]*>|" + REFERENCE_DEFINITION
              + "|" + SCRIPT_IDENTITY_TEXT + "|" + URL_LABEL_LINK)

TERMS = [
    (r"\bscenarios?\b", ["scenario", "scenarios"], "场景"),
    (r"\bfirst[ -]stage\b", ["first-stage", "first stage"], "第一阶段"),
    (r"\bsecond[ -]stage\b", ["second-stage", "second stage"], "第二阶段"),
    (r"\bambiguity aversion\b", ["ambiguity aversion"], "模糊厌恶"),
    (r"\brisk aversion\b", ["risk aversion"], "风险厌恶"),
    (r"\brisk[- ]?averse\b", ["risk-averse", "risk averse", "riskaverse"], "风险厌恶型"),
    (r"\bambiguity[- ]averse\b", ["ambiguity-averse", "ambiguity averse"], "模糊厌恶型"),
    (r"\bWasserstein metric\b", ["wasserstein metric"], "Wasserstein 距离"),
    (r"\bFatou property\b", ["fatou property"], "Fatou 性质"),
    (r"\babsolute continuity\b", ["absolute continuity"], "绝对连续性"),
    (r"\babsolutely continuous\b", ["absolutely continuous"], "绝对连续"),
    (r"\bspot[- ]market price\b", ["spot-market price", "spot market price"], "现货市场价格"),
]

# name -> (pattern text, flags): the same table as the C++ module's.
PATTERNS = {
    "DOCUMENT_NOTES_MARKER": (r"<!--\s*rovu:document-notes\s*-->", I),
    "DOCUMENT_NOTES_TITLE": (r"(?:Footnotes?(?:\s+(?:and|&)\s+publication\s+information)?|Publication\s+information"
                             r"|(?:原文(?:注释|脚注)|脚注)(?:\s*(?:[/／、]|与|及|和)\s*出版信息)?|出版信息)", I),
    "REFERENCE_DEFINITION": (REFERENCE_DEFINITION, 0),
    "SCRIPT_IDENTITY": (SCRIPT_IDENTITY_TEXT, I | S),
    "URL": (URL_LABEL_LINK + r"|https?://[^\s<>()\[\]\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef]+|[A-Za-z0-9_.+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}"
            r"|!\[[^\]]*\]\([^\n)]*\)|(?<=\]\()[^\n)]+(?=\))", I),
    "SUBTITLE_STYLE": (r"\{\\(?:fn[^}\n]*?\\(?:fs\d|bord\d|shad\d)|an[1-9](?:\\|})|pos\()", I),
    "ATOMS": (ATOMS_TEXT, I | S | M),
    "word": (r"\b[A-Za-z]{2,}\b", 0),
    "raw_prose.code": (r"(?ms)^\s*(`{3,}|~{3,})[^\n]*\n.*?^\s*\1\s*$|`[^`\n]*`", 0),
    "raw_prose.definitions": (REFERENCE_DEFINITION + r"|!\[[^\]\n]*\]\[[^\]\n]*\]", I),
    "raw_prose.images": (r"<img\b[^>]*>", I | S),
    "raw_prose.markup": (r"<[^>]*>|<!--.*?-->", S),
    "prose.citation": (r"\([^)]*\b(?:19|20)\d{2}[a-z]?[^)]*\)|（[^）]*\b(?:19|20)\d{2}[a-z]?[^）]*）", 0),
    "affiliation.superscript": (r"<sup>\s*[a-z]\s*</sup>", I),
    "affiliation.institution": (r"\b(?:University|College|Institute|School|Department|Research Center)\b", 0),
    "affiliation.postal": (r"\b(?:\d{5,6}|[A-Z]\d{1,2}\s+\d[A-Z]{2})\b", 0),
    "affiliation.prose": (r"\b(?:we|our|this|propose|proposes|show|shows|consider|results|study|paper)\b", I),
    "ordinary.heading": (r"^\s*#", 0),
    "ordinary.names": (r"[A-Za-z ,;.\-]+", 0),
    "ordinary.camel": (r"[A-Za-z][a-z]+(?:[A-Z][A-Za-z0-9]*)+", 0),
    "numbers": (r"(?<![A-Za-z])[-+]?\d+(?:,\d{3})*(?:\.\d+)?(?:[eE][-+]?\d+)?", 0),
    "contact.line": (r"^(\s*(?:\*\*)?)(Contact|Contacts)(\s*[:：](?:\*\*)?\s*)([\s\S]*)$", I),
    "contact.identity": (r"mailto:|https?://orcid\.org/|[A-Za-z0-9_.+\-]+@", I),
    "contact.links": (r"(?<!!)\[[^\]\n]+\]\((?:mailto:|https?://)[^\n)]*\)", I),
    "tag": (r"\\tag\{([^}]+)\}", 0),
    "plan.boundary": (r"\n[ \t]*\n+", 0),
    # The title stays on the heading's own line: a plain "\s+" after the hashes could run into the next one.
    "plan.heading": (r"^(#{1,6})(?:(?!\n)\s)+(.+)", 0),
    "plan.references": (r"(?:\d+[.\s]+)?(?:references|bibliography|参考文献)", I),
    "plan.sentence": (r"(?<=[.!?;。！？；])\s+|\n(?=\s*>?\s*\|)", 0),
    "plan.space": (r"\s+", 0),
    "check.bare_symbols": ("[" + BARE_MATH_SYMBOLS + "]", 0),
    "check.definitions": (REFERENCE_DEFINITION, I),
    "check.html": (r"</?[A-Za-z][^>]*>", 0),
    "check.headings": (r"(?m)^\s*>?\s*#{1,6}(?=\s)", 0),
    "check.table_rows": (r"(?m)^\s*(?:>\s*)?\|[^\n]*", 0),
    "check.list_marks": (r"(?m)^[ \t]*(?:>[ \t]*)*(?:[-+*][ \t]+(?:\[[ xX]\][ \t]+)?|\d+[.)][ \t]+)", 0),
    "check.quote_marks": (r"(?m)^[ \t]*(?:>[ \t]*)+", 0),
    "check.citation_marks": (r"\[(?:\d+|(?:\\?[*∗†‡])+)\]", 0),
    "check.line_labels": (r"(?m)^[ \t]*(?:>[ \t]*)*(?:[-+*][ \t]+|\d+[.)][ \t]+)?(\[(?:\d+|(?:\\?[*∗†‡])+)\])", 0),
    "check.cell_markers": (r"!\[[^\]\n]*\]\([^\n)]*\)|!\[[^\]\n]*\]\[[^\]\n]*\]|<img\b[^>]*>"
                           r"|\[(?:\d+|(?:\\?[*∗†‡])+)\]", I),
    "check.math_glyphs": (r"[𝐀-𝟿]", 0),
    "check.check_marks": (r"[✓✔✗✕√]", 0),
    "check.prompt_keys": (r'"(?:section|previous_source|next_source|current_formulas|frozen_math|repair|attempt)"\s*:', 0),
    "check.links": (r"(?<!!)\[[^\]\n]*\]\([^\n)]*\)", 0),
    "check.han": (r"[\u4e00-\u9fff]", 0),
    "check.article": (r"\b[Tt]he\b", 0),
    "check.english_start": (r"^\s*(?:In|For|Since|When|Because|Below|We|The|This|As|If|Let)\b", 0),
    "check.leftovers": (r"此(?:区块|段)翻译未完成|保留英文供重试|ROVUKEEP\d+END", 0),
    "check.qualifier.minimization": (r"\bminimization\b", I),
    "check.qualifier.maximization": (r"\bmaximization\b", I),
    "check.qualifier.fixed": (r"\bfixed\b", I),
    "check.qualifier.inner": (r"\binner\b", I),
    "check.qualifier.first_stage": (r"\bfirst[ -]+stage\b", I),
    "check.qualifier.second_stage": (r"\bsecond[ -]+stage\b", I),
    "check.qualifier.scenario": (r"\bscenarios?\b", I),
    "check.time_limit": (r"\bfixed\s+(?:(?:a|the)\s+)?time\s+limit\b", I),
    "check.fixed_name": (r"\b(?:to|with|than|called|named|as|approach|method)\s+Fixed\b", 0),
    "check.fixed_lower": (r"\bfixed\b", 0),
    "check.inner_loop": (r"\binner\s+(?:loop|loops)\b", I),
    "unit.heading": (r"^(\s*#{1,6}\s+)([\s\S]*?)(\s*)$", 0),
    "unit.table": (r"<table\b", I),
    "unit.cell": (r"(<(?:td|th|caption)\b[^>]*>)([\s\S]*?)(</(?:td|th|caption)>)", I),
    "unit.pipe_rows": (r"(?m)^\s*>?\s*\|", 0),
    "unit.pipe_row": (r"^\s*>?\s*\|", 0),
    "unit.separator_row": (r"[\s|:>\-]+", 0),
    "unit.list_lines": (r"(?m)^\s*(?:>\s*)?(?:[-+*]\s+|\d+[.)]\s+)", 0),
    "unit.list_frame": (r"^([ \t]*(?:>[ \t]*)*(?:(?:[-+*]|\d+[.)])[ \t]+(?:\[[ xX]\][ \t]+)?)?)(.*?)(\n?)$", 0),
    "unit.sentence_end": (r"(?<=[.!?。！？;；])\s+", 0),
    "unit.notes": (r"\*\*|\[(?:\\?[*∗†‡]|\d)+\]", 0),
    "unit.corresponding_only": (r"Corresponding\s+author\.?", I),
    "unit.corresponding": (r"Corresponding\s+author", I),
    "unit.email": (r"^(E[-‑ ]?mail\s+address|Electronic\s+address)\s*[:：]\s*([\s\S]*)$", I),
    "unit.letters": (r"[A-Za-z]{2,}", 0),
}
for n, (p, _, _) in enumerate(TERMS, 1):
    PATTERNS["term.%d" % n] = (p, I)

C = {name: re.compile(text, flags) for name, (text, flags) in PATTERNS.items()}

COMMON = set(("the a an and or of in on at by to from for with without is are was were be been this that these those we "
              "our their it its can may will would should must not no only all any each since because where when which "
              "whose there then than also more most some such as into over under between below above same other another "
              "first second stage finite number scenarios scenario transform equivalent problem minimization "
              "maximization perform reformulation general replaced resulting called master fixed solution associated "
              "prove proof result assume assumption let consider follows denote define defined therefore thus using "
              "given based expected demand distribution cost inventory supplier manufacturer retail profit sharing "
              "agreement constraints objective bounds bound algorithm iteration").split(" "))
ALLOWED = set(("cplex gurobi matlab python numpy scipy tensorflow pytorch wasserstein lipschitz markov jensen kkt admm "
               "socp mip milp minlp ro do dro doi url http https cvar var copula gaussian normal poisson bernoulli monte "
               "carlo").split(" "))


def raw_prose(text):
    for name in ("raw_prose.code", "raw_prose.definitions", "raw_prose.images", "SCRIPT_IDENTITY"):
        text = C[name].sub(" ", text)
    text = MATH.sub(" ", text)
    text = C["URL"].sub(" ", text)
    return C["raw_prose.markup"].sub(" ", text)


def prose(text):
    return C["prose.citation"].sub(" ", raw_prose(text))


def outside(position, regions):
    return not any(a < position < b for a, b in regions)


def affiliation_identity(text):
    if not C["affiliation.superscript"].search(text):
        return False
    if len(C["affiliation.institution"].findall(text)) < 2:
        return False
    if not C["affiliation.postal"].search(text):
        return False
    return not C["affiliation.prose"].search(raw_prose(text))


def ordinary(text):
    if affiliation_identity(text):
        return []
    view = prose(text)
    words = C["word"].findall(view)
    heading = bool(C["ordinary.heading"].match(text))
    lexical = [w for w in words if w.lower() not in ALLOWED]
    if (len(lexical) >= 2 and all(w[0].isupper() and w.lower() not in COMMON for w in lexical)
            and C["ordinary.names"].fullmatch(view.strip()) and not heading):
        return []
    out = []
    for w in words:
        if C["ordinary.camel"].fullmatch(w) or w.lower() in ALLOWED:
            continue
        if w.isupper() and not (w.lower() in COMMON or (heading and len(w) > 4)):
            continue
        out.append(w)
    return out


def normalize_decimal(number):
    try:
        return str(decimal.Decimal(number).normalize())
    except (decimal.InvalidOperation, decimal.Overflow):
        return None


def numbers(text):
    counts = {}
    for m in C["numbers"].finditer(text):
        value = normalize_decimal(m.group(0).replace(",", ""))
        value = m.group(0) if value is None else value
        counts[value] = counts.get(value, 0) + 1
    return [[k, v] for k, v in counts.items()]


def contact_identity_translation(source):
    m = C["contact.line"].match(source)
    if not m:
        return None
    payload = m.group(4)
    if not C["contact.identity"].search(payload):
        return None
    for w in C["word"].findall(raw_prose(C["contact.links"].sub(" ", payload))):
        if not w.isupper() or w.lower() in COMMON:
            return None
    return m.group(1) + "联系方式" + m.group(3) + payload


def technical_terms(source, glossary):
    explicit = {}
    for entry in glossary:
        s, t = str(entry.get("source") or ""), str(entry.get("target") or "")
        if s and t:
            explicit[s.casefold()] = t
    out = []
    for n, (_, aliases, target) in enumerate(TERMS, 1):
        forms = []
        for m in C["term.%d" % n].finditer(source):
            form = m.group(0).lower()
            if form not in forms:
                forms.append(form)
        for form in forms:
            chosen = explicit.get(form)
            if chosen is None:
                chosen = next((explicit[a] for a in aliases if a in explicit), target)
            out.append({"source": form, "target": chosen})
    return out


def atoms(text):
    bodies = {}
    for m in MATH.finditer(text):
        span = m.group(0)
        body = (span[2:-2] if span.startswith(("$$", "\\[", "\\(")) else span[1:-1]).strip()
        bodies[body] = bodies.get(body, 0) + 1
    return [[k, v] for k, v in bodies.items()]


def plan(source, limit=1800):
    regions = [m.span() for m in C["ATOMS"].finditer(source)]
    spans, cursor = [], 0
    for m in C["plan.boundary"].finditer(source):
        if not outside(m.start(), regions):
            continue
        if m.start() > cursor:
            spans.append((cursor, m.start(), "block"))
        spans.append((m.start(), m.end(), "gap"))
        cursor = m.end()
    if cursor < len(source):
        spans.append((cursor, len(source), "block"))
    units, section, level_ref = [], "", None
    for begin, end, kind in spans:
        value = source[begin:end]
        if any(outside(begin + m.start(), regions) for m in C["DOCUMENT_NOTES_MARKER"].finditer(value)):
            level_ref = None
        heading = C["plan.heading"].match(value.strip())
        if heading:
            section = heading.group(2).strip()
            level = len(heading.group(1))
            if C["DOCUMENT_NOTES_TITLE"].fullmatch(section.rstrip("#").strip()):
                level_ref = None
            elif C["plan.references"].fullmatch(section):
                level_ref = level
            elif level_ref is not None and level <= level_ref:
                level_ref = None
            kind = "heading"
        elif kind != "gap":
            kind = "prose" if level_ref is None else "reference"
        pieces = [(begin, end)]
        if kind == "prose" and len(value) > limit:
            candidates = [begin + m.end() for m in C["plan.sentence"].finditer(value) if outside(begin + m.end(), regions)]
            if not candidates:
                candidates = [begin + m.end() for m in C["plan.space"].finditer(value) if outside(begin + m.end(), regions)]
            pieces, start = [], begin
            while start < end and end - start > limit:  # a limit below 0 must end too
                possible = [c for c in candidates if start < c <= start + limit]
                after = [c for c in candidates if c > start]
                stop = max(possible) if possible else (min(after) if after else end)
                pieces.append((start, stop))
                start = stop
            if start < end:
                pieces.append((start, end))
        for start, stop in pieces:
            units.append({"index": len(units), "start": start, "end": stop, "source": source[start:stop],
                          "section": section, "kind": kind})
    assert "".join(u["source"] for u in units) == source
    return units


# Subjects every pattern runs over: Chinese beside ASCII, NBSP, U+2028, a final LF, full-width
# punctuation, astral letters, and the Markdown each pattern looks for.
SUBJECTS = [
    "", "plain", "The word fixed 中文fixed固定 and Fixed.\n", "我们在 first-stage 和 second  stage 中比较。",
    "a\u00a0b\u2028c\u2029d\x0be\x1cf\x85g\n", "x\n\n  \n\ny\n", "line one\nline two\n",
    "# Title\n## 2 Method ##\n####### seven\n#nospace\n   ### Indented\n> ## Quoted\n",
    "## References\n\n[1] A. Author. Title. 2020.\n\n### Further reading\n\n## Appendix",
    "# 7. References\n## bibliography\n## 参考文献\n## References:\n## Footnotes ##",
    "```python\n# not a heading\nx = 1\n\n```\nafter\n~~~~\ncode\n~~~\nstill\n~~~~\n",
    "inline `code` and ``, `a|b`, $x$, $$y$$, \\(z\\), \\[w\\] and $5 and $6.",
    "$$\n\\min_x f(x) \\tag{1}\n$$\n\n$$ g \\tag{2a} $$ and \\tag{} \\tag{x}y}",
    "<table><tr><td>Results</td><th> 12 </th></tr><caption>Cap</caption></table> <TABLE>",
    "H<sub>2</sub>O, x<SUP>n</Sup>, <sup>a</sup> University <sup> B </sup>",
    "![alt](fig-1.png) ![ref][lbl] <img src=\"a.png\"> [link](http://x.org/a) [https://x.org](https://x.org/(a))",
    "[fig]: images/a.PNG\n> [ref]: https://x.org/a \"t\"\n[^1]: https://note\n[x]: word\n[y]: <target>",
    "Mail jane.doe@uni.edu, see https://doi.org/10.1000/xyz123. and http://a.org/(x)",
    "代码可在 https://github.com/a/b获取（见 https://x.org/y,）对这些，https://x.org/z。",
    "[17] A. Author. Title.\n> - [3] cited\n| ![a](a.png) | [*] |\n<IMG src=b.png> [2]",
    "**Contact:** jane@x.org\nCONTACTS： [ORCID](https://orcid.org/0000-0002-1825-0097) 0000-0002-1825-0097",
    "Contact information: a@b.org\nContact: Jane Doe, jane@x.org",
    "E-mail address: a@b.org\nEmail address：x@y.z\nE‑mail address: a@b.c\nElectronic address: q@r.st",
    "**Corresponding author.** [*] [\\*] [∗] [†‡] [12] [1,2] [1-3] *Corresponding  Author*",
    "1,000 1000 1000.0 1e3 0.50 3.0 +3 007 -0.0 +0.0e5 12,345,678.90 2.5E+3 10E-3 0.010 120",
    "x2 a2.0 3-4 １２ １２，３４５ １２,３４５ 1,0000 1e1000000 1e-1000030 ٣٤",
    "(Smith et al., 2020a) （王，2019） (see Section 3) (1899) (2100) [2021]",
    "Department of X, University of Y, Beijing 100084, China; School of Z, SW1A 1AA",
    "We propose this study; our results show that we consider the paper.",
    "- item\n+ plus\n* [x] task\n  * [ ] open\n1. one\n2) two\n> quote\n> > nested\n>- quoted item\n",
    "| a | b |\n|---|:-:|\n> | c | d |\n  |x|\nnot | a row\n",
    "∈ ≤ ≥ ≠ ± × ∑ ∫ ∞ → ↔ ⇔ plain < > = and 𝐱 𝒫 𝟙 ✓ ✔ ✗ √",
    "{\\fnArial\\fs20}{\\an8}{\\pos(1,2)} {\\an0} {\\fn\\bord3}",
    "\"previous_source\": \"x\", \"attempt\" : 1, 'repair': 2",
    "此段翻译未完成 此区块翻译未完成 保留英文供重试 ROVUKEEP000012END ROVUKEEP1END",
    "In this paper, we study. The model. the end. THE END. Let x. Below.",
    "<!-- ROVU:DOCUMENT-NOTES --> <!--rovu:document-notes--> <!-- rovu: document-notes -->",
    "Footnotes & publication information / 脚注／出版信息 / 原文注释 / Notes",
    "ResNet50 max_iter softMax PyTorch CPLEX BERT 在Transformer中 MILP",
    "John Smith, Jane Doe; A. B. Carr-Lee.",
    "scenario Scenarios SCENARIO first stage First-Stage risk-averse riskaverse Risk Averse Wasserstein Metric",
    "The inner loop; fixed the time limit; a method called Fixed; fixed a time limit",
    "End with sentence. 中文句子。下一句！问句？分号；after; x.y\n",
    "full-width：（括号）【方括号】，。“引号”",
    "\t\r\n \u3000 tab and ideographic space\u3000end\n",
]

MATCH_PATTERNS = {"ordinary.heading", "contact.line", "plan.heading", "check.english_start", "unit.heading",
                  "unit.pipe_row", "unit.list_frame", "unit.email"}
FULLMATCH_PATTERNS = {"DOCUMENT_NOTES_TITLE", "ordinary.names", "ordinary.camel", "plan.references",
                      "unit.separator_row", "unit.corresponding_only"}

# Extra subjects for the whole-text and anchored tests.
WHOLE_SUBJECTS = [
    "Footnotes", "Footnote", "Footnotes & publication information", "Footnotes and Publication Information",
    "Publication information", "原文注释", "原文脚注", "脚注／出版信息", "脚注 与 出版信息", "出版信息", "Notes",
    "References", "7. References", "1 2. Bibliography", "参考文献", "References:", "References ##",
    "ResNet", "PyTorch", "softMax", "Resnet", "John Smith, Jane Doe", "A-B; C.", "|---|:-:|", "> | - |",
    "Corresponding author.", "corresponding  AUTHOR", "Corresponding author: Jane", "  ## Title  \n",
    "# Title\nmore", "#\ttab title", "## \nnext line", "- [x] done\n", "12) text", "We", "  In a", "Email address : x",
]

NUMBER_CASES = [
    "1,000", "1000", "1000.0", "1e3", "0.50", "3.0", "+3", "007", "-0.0", "+0.0e5", "12,345,678.90", "2.5E+3",
    "10E-3", "0.010", "120", "0.0000001", "0.000001", "12345678901234567890123456789012345", "1e999999",
    "1e1000000", "9.999999999999999999999999999999e999999", "1e-1000000", "1e-1000026", "1e-1000027",
    "1e-1000030", "-1e-1000030", "5e-1000027", "6e-1000027", "15e-1000027", "25e-1000027", "1e99999999999999999999",
    "1e-99999999999999999999", "0e1000000000000000000", "0e999999999999999999", "1e-1999999999999999997",
    "1.5e-1999999999999999997", "9999999999999999999999999999.5", "9999999999999999999999999998.5",
    "0.00000000000000000000000000000001234", "１２", "٣٤", "１2.５", "-12.500e-2", "+0", "-0", "100e-2",
]


def random_markdown(rng):
    pieces = []
    for _ in range(rng.randint(1, 14)):
        kind = rng.random()
        if kind < 0.12:
            pieces.append("#" * rng.randint(1, 7) + rng.choice([" ", "  ", "\t", ""]) + rng.choice(
                ["Introduction", "2 Method", "References", "Bibliography", "Footnotes", "参考文献", "Appendix A", "出版信息"]))
        elif kind < 0.2:
            pieces.append("```\ncode line.\n\nmore code.\n```")
        elif kind < 0.28:
            pieces.append("$$\nx = y.\n\n\\tag{%d}\n$$" % rng.randint(1, 9))
        elif kind < 0.34:
            pieces.append("| a | b. |\n|---|---|\n| c. | $d|e$ |")
        elif kind < 0.38:
            pieces.append("<!-- rovu:document-notes -->")
        elif kind < 0.42:
            pieces.append("<table>\n<tr><td>A.</td></tr>\n\n<tr><td>B.</td></tr>\n</table>")
        else:
            sentences = []
            for _ in range(rng.randint(1, 12)):
                words = [rng.choice(["cost", "we", "demand", "$x_i$", "`c.d`", "中文", "word", "a\u00a0b", "[1]",
                                     "https://x.org/a.b", "<sup>a.</sup>", "𝐱", "end"]) for _ in range(rng.randint(1, 9))]
                sentences.append(" ".join(words) + rng.choice([". ", "! ", "? ", "; ", "。", "", "\n", "\n| r |\n"]))
            pieces.append("".join(sentences).rstrip(" "))
        pieces.append(rng.choice(["\n\n", "\n\n\n", "\n \t\n", "\n", "\n\n"]))
    return "".join(pieces)


def compact(units):
    """[start, end, section, kind] per unit: index and source follow from the order and the text."""
    return [[u["start"], u["end"], u["section"], u["kind"]] for u in units]


def main():
    rng = random.Random(20240611)
    table = {"patterns": [], "decimal": [], "numbers": [], "prose": [], "contact": [], "terms": [], "plan": []}
    # Subjects are stored once; a pattern's cases name them by index.
    table["subjects"] = SUBJECTS + WHOLE_SUBJECTS
    for name, (text, flags) in PATTERNS.items():
        entry = {"name": name, "pattern": text,
                 "flags": "".join(f for f, bit in (("i", I), ("m", M), ("s", S)) if flags & bit), "cases": []}
        compiled = C[name]
        count = len(table["subjects"]) if name in MATCH_PATTERNS | FULLMATCH_PATTERNS else len(SUBJECTS)
        for index in range(count):
            s = table["subjects"][index]
            case = {"subject": index,
                    "finditer": [[m.start(), m.end()] + [m.group(g) for g in range(1, compiled.groups + 1)]
                                 for m in compiled.finditer(s)]}
            if name in MATCH_PATTERNS:
                m = compiled.match(s)
                case["match"] = None if m is None else m.end()
            if name in FULLMATCH_PATTERNS:
                case["fullmatch"] = compiled.fullmatch(s) is not None
            entry["cases"].append(case)
        table["patterns"].append(entry)

    for number in NUMBER_CASES:
        table["decimal"].append({"text": number, "value": normalize_decimal(number)})
    for s in SUBJECTS + WHOLE_SUBJECTS:
        table["numbers"].append({"text": s, "counts": numbers(s)})
        table["prose"].append({"text": s, "raw_prose": raw_prose(s), "prose": prose(s), "ordinary": ordinary(s),
                               "affiliation": affiliation_identity(s), "atoms": atoms(s)})
        table["contact"].append({"text": s, "line": contact_identity_translation(s)})
    for line in ["**Contact:** jane.doe@uni.edu", "CONTACTS：jane@x.org", "Contact: Jane Doe, jane@x.org",
                 "Contact: [ORCID](https://orcid.org/0000-0002-1825-0097), 0000-0002-1825-0097, a@b.org",
                 "Contact information: a@b.org", "Contact: CNRS LIP6", "Contact: THE TEAM a@b.org",
                 "  **contact：** mailto:x@y.org\nsecond line", "Contact: nothing here"]:
        table["contact"].append({"text": line, "line": contact_identity_translation(line)})
    glossaries = [[], [{"source": "Risk Averse", "target": "风险规避"}],
                  [{"source": "risk-averse", "target": "甲"}, {"source": "risk averse", "target": "乙"}],
                  [{"source": "Scenario", "target": ""}, {"source": "first stage", "target": "初段"},
                   {"source": "FIRST STAGE", "target": "首段"}]]
    for s in ["first stage and First-Stage", "scenario and scenarios and SCENARIO", "risk-averse riskaverse risk averse",
              "Risk aversion and risk-averse; ambiguity aversion and ambiguity-averse", "Wasserstein Metric, Fatou property",
              "absolutely continuous with absolute continuity at the spot-market price", "nothing here", ""]:
        for g in glossaries:
            table["terms"].append({"text": s, "glossary": g, "terms": technical_terms(s, g)})

    plan_cases = [("", 1800), ("A\n\nB", 1800), ("Aaaa. Bbbb. Cccc. Dddd.", 10), ("Aaaaaaaaaaaaaaa. Bb", 10),
                  ("x" * 30, 10), ("one two three four five six", 10), ("12345678", 8), ("123456789", 8),
                  ("Intro text.\n| a |\n| b |\nafter.", 12), ("## References\n\n[1] A.\n\n[2] B.\n\n### Further\n\n[3] C."
                                                            "\n\n## Appendix\n\nText.", 1800),
                  ("## References\n\n[1] A.\n\n## Footnotes and publication information\n\nNote.", 1800),
                  ("## References\n\n[1] A.\n\n<!-- rovu:document-notes -->\n\nNote.", 1800),
                  ("## References\n\n`<!-- rovu:document-notes -->`\n\n[2] B.", 1800),
                  ("# Title\ntext under it\n\nbody", 1800), ("   ## Indented\n\n> ## Quoted", 1800),
                  ("##\nnot a title\n\nbody", 1800), ("```\na\n\nb\n```\nc\n\nd", 1800), ("$$\na\n\nb\n$$\n\nc", 1800),
                  ("<table>\n\n</table>\n\nafter", 1800), ("`x`\n\ny", 1800), ("中文句子。第二句！第三句？", 4),
                  ("a. b. c. d.", 0), ("a. b. c. d.", -5), ("x $a. b$ c. d", 5)]
    for s, limit in plan_cases:
        table["plan"].append({"text": s, "limit": limit, "units": compact(plan(s, limit))})
    for _ in range(80):
        s = random_markdown(rng)
        limit = rng.choice([8, 20, 40, 90, 200, 1800])
        table["plan"].append({"text": s, "limit": limit, "units": compact(plan(s, limit))})

    path = os.path.join("code", "paper_translation_units", "tests", "golden", "paper_translation.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(table, f, ensure_ascii=False, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
