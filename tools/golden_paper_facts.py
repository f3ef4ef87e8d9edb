#!/usr/bin/env python3
"""Writes code/paper_facts/tests/golden/paper_facts.json: what Python's re, html and unicodedata
give for the front-matter patterns of paper_facts and title_page_reader on a table of subjects,
and for HTML unescaping, NFKC and case folding. The C++ tests read the committed table."""
import html
import json
import pathlib
import re
import unicodedata

root = pathlib.Path(__file__).resolve().parent.parent
out = root / "code" / "paper_facts" / "tests" / "golden" / "paper_facts.json"

I = re.IGNORECASE
PATTERNS = {
    # paper_facts
    "SECTION": (r"^(?:(?:\d+(?:\.\d+)*|[IVXLC]+)[.)]?\s+)?(?:abstract|introduction|main|contents|table\s+of\s+contents|background|related\s+work|literature\s+review|methods?|methodology|materials\s+and\s+methods|results?|discussion|conclusions?|references|bibliography|acknowledg(?:e)?ments?|appendi(?:x|ces)(?:\s+[A-Z0-9]+)?|摘要|引言|绪论|目录|正文|方法|结果|讨论|结论|参考文献|致谢|附录)\s*[.:：]?$", I, "fullmatch"),
    "MASTHEAD": (r"^(?:operations research|management science|manufacturing (?:&|and) service operations management|production and operations management|mathematics of operations research|(?:(?:[\w-]+ )*journal (?:of|on|for)|(?:annals|transactions|proceedings) of) .+|contextual areas|methods|(?:accepted|author accepted) manuscript|(?:research|original|regular|review) article|articles? in (?:press|advance).*|sciencedirect|elsevier|informs|springer(?: nature)?)$", I, "fullmatch"),
    "BODY_START": (r"^(?:(?:abstract|introduction)\b|摘要|引言|(?:\d+(?:\.\d+)*[.)]?|[IVX]+\.)\s+\S)", I, "match"),
    "ORG": (r"\b(?:universit(?:y|e|é|à|ät|eit|ad)|college|school|chair|faculty|department|institut(?:e)?|laborator(?:y|io|ie)|laboratoire|(?:research\s+)?cent(?:er|re)|academy|hospital)\b", I, "search"),
    "EMAIL": (r"[A-Za-z0-9_.+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}", 0, "search"),
    "ORCID": (r"(?:(?:https?://)?orcid\.org/|ORCID\s*:\s*)\d{4}-\d{4}-\d{4}-\d{3}[\dX]", I, "search"),
    "LABEL": (r"^(?:Contact|Corresponding\s+author|E[-‑ ]?mail\s+address|Electronic\s+address)\b", I, "match"),
    "WORDS": (r"[^\W\d_]+(?:[\-’\'][^\W\d_]+)*", 0, "findall"),
    "HEADING": (r"(?m)^[ \t]{0,3}(#{1,6})[ \t]+([^\r\n]+)(?:\r?\n|$)", 0, "search"),
    # title_page_reader
    "ABSTRACT": (r"^Abstract[.:]?$", I, "fullmatch"),
    "FIELD": (r"^(Funding|Supplemental Material|Supplementary Material|Keywords?|Key words|History|Data Ethics & Reproducibility Note|Data and Code Availability)\s*:[ \t]*(.*)$", I, "match"),
    "INTRO": (r"^(?:1[.)]?\s+)?Introduction\b", I, "match"),
    "SIDEBAR": (r"^(Received|Revised|Accepted|Published Online(?: in Articles in Advance)?|Published online|Area of Review|Copyright)\s*:\s*(.*)$", I, "fullmatch"),
    "ISSN": (r"\bISSN\s*[: ]\s*\d{4}-\d{3}[\dX]\b", I, "search"),
    "PAGES": (r"\bpp?\.\s*\d+(?:\s*[-–—]\s*\d+)?\b", I, "search"),
    "JOURNAL_URL": (r"https?://[^\s/]+/(?:[^\s]+/)?(?:journals?|loi)/\S+", I, "fullmatch"),
    "SPECIAL_FONT": (r"math|pxmi|symbol|dingbat|^(?:cmmi|cmsy|cmex)\d*", 0, "search"),
    "TOKEN": (r"[0-9]+(?:\.[0-9]+)?|[^\s0-9]+", 0, "findall"),
}

SUBJECTS = [
    "Abstract", "abstract.", "ABSTRACT:", "Abstract-", "Abstracts", "Abstract: We study", "1 Introduction",
    "1. Introduction", "1) introduction", "2 Introduction", "Introductions", "1.Introduction", "IV. Results",
    "2.3.1 Related Work", "Table of Contents", "Appendix B", "参考文献", "摘要：", "Acknowledgements:",
    "Journal of Applied Things 12 (2020)", "RESEARCH ARTICLE", "Journal", "IEEE Transactions of Things x",
    "Articles in Advance, pp. 1-3", "Springer Nature", "Operations Research",
    "Department of Physics, Example University, City", "Universität Wien", "Research Center Jülich",
    "Laboratoire de Physique", "unischool", "mail jane.doe+x@example.co.uk now", "a@b.c",
    "ORCID: 0000-0002-1825-0097", "https://orcid.org/0000-0002-1825-009X", "orcid.org/0000-0002-1825-0097",
    "Contact: someone", "Corresponding author", "E‑mail address: x", "Email address", "Electronic address",
    "Contactless", "state-of-the-art O’Brien’s 3D x_y naïve", "Keywords: a, b", "Key words : c",
    "Keyword", "Funding:", "Data Ethics & Reproducibility Note: none", "History:\tx",
    "Received: 3 May 2020", "Published Online in Articles in Advance: 1 May", "Published online: 2 June",
    "Area of Review: Optimization", "Copyright: x", "ISSN 1234-567X", "ISSN: 1234-5678", "eISSN 1234-5678",
    "issn 2345-6789", "Vol. 68, No. 1, pp. 1–20", "p. 7", "pp.12 - 14", "https://pubsonline.example.org/journal/opre",
    "http://x.example/loi/abc", "https://x.example/journals", "tex_cm_maths_italic", "cmmi10", "cmr10",
    "zapfdingbats", "rpxmi", "x2", "3.14.15", "f(x)=", "a b", "## Title\nnext", "  # Heading ##\r\n",
    "####### seven", "Self-Supervised Learning", "İstanbul Üniversitesi", "ſtraße",
]

TEXTS = [
    "&amp; &lt;b&gt; &AMP &notit; &notin; &#65; &#x42; &#X43 &#0; &#128; &#1; &#x110000; &#xD800; &#99999999999999;",
    "&copy2020 &unknown; & alone &#; &#x; &Eacute;cole",
    "ﬁnancial ①② Ⅻ ｆｕｌｌ", "Straße İ ß ẞ ǅ", "Deep\u00a0Learning\u2003x", "caf\u00e9 cafe\u0301",
]


def run(pattern, flags, mode, s):
    rx = re.compile(pattern, flags)
    if mode == "findall":
        return rx.findall(s)
    m = getattr(rx, mode)(s)
    if not m:
        return None
    return [m.group(0)] + [g for g in m.groups()]


table = {"patterns": [], "texts": []}
for name, (pattern, flags, mode) in PATTERNS.items():
    for s in SUBJECTS:
        table["patterns"].append({"name": name, "subject": s, "result": run(pattern, flags, mode, s)})
for t in TEXTS + SUBJECTS:
    table["texts"].append({"text": t, "unescape": html.unescape(t), "nfkc": unicodedata.normalize("NFKC", t),
                           "casefold": t.casefold(), "escape": html.escape(t, quote=False)})
out.parent.mkdir(parents=True, exist_ok=True)
out.write_text(json.dumps(table, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")
print(out, len(table["patterns"]), "pattern rows")
