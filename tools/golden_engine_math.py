#!/usr/bin/env python3
"""Writes code/engine_text/tests/golden/engine_math.json: what Python's `re` gives for the engine's
math text helpers (keep-marker protection, delimiter unwrapping, math normalisation, chunking, the
code cut of normalisation and the math-span pattern), from a direct transcription of their
regular-expression algorithms. The C++ tests compare against this table. Standard library only;
run once from the repository root: python3 tools/golden_engine_math.py
"""

import json
import os
import random
import re

ENVIRONMENTS = ["equation", "equation*", "align", "align*", "alignat", "alignat*", "flalign", "flalign*",
                "gather", "gather*", "multline", "multline*", "eqnarray", "eqnarray*", "displaymath"]


def math_pattern():
    p = "("
    p += r"(?<!\\)\$\$(?:[^\\$]++|\\[\s\S]|\$(?!\$))++\$\$"
    p += r"|(?<!\\)\\\[(?:[^\\]++|\\(?![\[\]])[\s\S])*+\\\]"
    p += r"|(?<!\\)\\\((?:[^\\]++|\\(?![()])[\s\S])*+\\\)"
    for env in ENVIRONMENTS:
        name = env.replace("*", r"\*")
        p += r"|(?<!\\)\\begin\{" + name + r"\}(?:[^\\]++|\\(?!(?:begin|end)\{" + name + r"\})[\s\S])*+\\end\{" + name + r"\}"
    p += r"|(?<![\\$])\$(?!\$)(?:[^$\\\n]++|\\[\s\S]|\n(?![ \t]*\n))++\$(?![$\d])"
    return p + ")"


MATH_PATTERN = math_pattern()
MATH = re.compile(MATH_PATTERN)
BARE_MATH_SYMBOLS = "∈∉⊆⊂⊇⊃≤≥≠≈≡±×÷∑∏∫∞∂∇∪∩∧∨¬⇒⇔→↔"
URL_LABEL_LINK = r"\[https?://[ \t]*(?:\\.|[^\s\]\\])+\]\((?:<[^>\n]+>|https?://(?:\\.|[^()\s\\]|\([^()\s]*\))+)\)"
REFERENCE = r"\b(?:Theorem|Proposition|Corollary|Lemma|Appendix|Section|Equation|Figure|Table)\s+(?:[A-Z]|\d+(?:[.\-]\d+)*[a-z]?)\b"
VARIABLE = r"\b(first[- ]stage solution|second[- ]stage (?:solution|problem|cost)|scenario|variable|solution|problem)\s+(\\\([^\n]*?\\\)|(?<![\\$])\$(?!\$)[^\n$]+?\$(?!\$)|[\U0001D400-\U0001D7FF])"
REFERENCES = {"theorem": "定理", "proposition": "命题", "corollary": "推论", "lemma": "引理", "appendix": "附录",
              "section": "第", "equation": "公式", "figure": "图", "table": "表"}
VARIABLES = {"first-stage solution": "第一阶段解", "first stage solution": "第一阶段解",
             "second-stage solution": "第二阶段解", "second stage solution": "第二阶段解",
             "second-stage problem": "第二阶段问题", "second stage problem": "第二阶段问题",
             "second-stage cost": "第二阶段成本", "second stage cost": "第二阶段成本",
             "scenario": "场景", "variable": "变量", "solution": "解", "problem": "问题"}


def protection(translate_refs):
    atoms = (r"(```.*?```|`[^`\n]+`|!\[[^\]]*\]\([^\n)]*\)|<!--.*?-->|(?i:<(?:sub|sup)\b[^>]*>.*?</(?:sub|sup)\s*>)"
             r"|</?[A-Za-z][^>]*>|https?://[^\s<>()\[\]]+|[A-Za-z0-9_.+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}"
             r"|\]\([^\n)]*\)|[✓✔✗✕√\U0001D400-\U0001D7FF]|[" + BARE_MATH_SYMBOLS + r"]|\[(?:\d+|(?:\\?[*∗†‡])+)\]|\\\$|"
             + MATH_PATTERN[1:-1])
    if translate_refs:
        atoms += "|" + REFERENCE + "|" + VARIABLE
    atoms += ")"
    definition = (r"(?m:^[ \t]*(?:>[ \t]*)*\[(?!\^)[^\]\n]+\]:[ \t]*(?:data:image/|https?://|<[^>\n]+>"
                  r"|[^ \t\n]+\.(?:png|jpe?g|gif|webp|svg|pdf|html?|md)\b)[^\n]*$)|!\[[^\]\n]*\]\[[^\]\n]*\]")
    return re.compile(definition + "|(?i:" + URL_LABEL_LINK + ")|" + atoms, re.S)


PROTECTION = {False: protection(False), True: protection(True)}


def marker(i):
    return "ROVUKEEP%06dEND" % i


def protect(text, translate_refs=False, math=True):
    saved = []

    def repl(m):
        atom = m.group(0)
        if not math and (MATH.fullmatch(atom) or (len(atom) == 1 and (atom in BARE_MATH_SYMBOLS or re.fullmatch("[✓✔✗✕√𝐀-𝟿]", atom)))):
            return atom
        if translate_refs:
            v = re.fullmatch(VARIABLE, atom, re.I)
            if v:
                atom = VARIABLES[v.group(1).lower()] + " " + v.group(2)
            elif re.fullmatch(REFERENCE, atom):
                label, number = atom.split()
                atom = REFERENCES[label.lower()] + " " + number + (" 节" if label == "Section" else "")
        saved.append(atom)
        return marker(len(saved) - 1)

    return PROTECTION[translate_refs].sub(repl, text), saved


def restore(text, saved):
    found = re.findall(r"ROVUKEEP\d{6}END", text)
    if sorted(found) != [marker(i) for i in range(len(saved))]:
        raise ValueError("markers")
    tags = [marker(i) for i, a in enumerate(saved) if re.fullmatch(r"</?[A-Za-z][^>]*>", a)]
    if [f for f in found if f in tags] != tags:
        raise ValueError("tags")
    for i, atom in enumerate(saved):
        text = text.replace(marker(i), atom)
    return text


def unwrap(text):
    for left, right in (("$$", "$$"), ("$", "$"), ("\\(", "\\)"), ("\\[", "\\]")):
        text = re.sub(re.escape(left) + r"\s*(ROVUKEEP\d{6}END)\s*" + re.escape(right), r"\1", text)
    return text


CODE = re.compile(r"(?ms)^\s*(`{3,}|~{3,})[^\n]*\n.*?^\s*\1\s*$|`[^`\n]+`")


def cut_code(text):
    code = []

    def keep(m):
        code.append(m.group(0))
        return "ROVUCODEKEEP%dEND" % (len(code) - 1)

    return CODE.sub(keep, text), code


def display(body):
    return "\n\n$$\n" + body.strip() + "\n$$\n\n"


def normalize_math(text, infer_equation_numbers=True):
    # No structure check here: the C++ test leaves out the texts that its check flags.
    text, code = cut_code(text)
    text = re.sub(r"\\begin\{equation\*?\}(.*?)\\end\{equation\*?\}", lambda m: display(m.group(1)), text, flags=re.S)
    text = re.sub(r"\\\[(.*?)\\\]", lambda m: display(m.group(1)), text, flags=re.S)
    text = re.sub(r"\\\((.*?)\\\)", lambda m: "$" + m.group(1).strip() + "$", text, flags=re.S)

    def dollar_display(m):
        s = m.string
        before = "" if m.start() == 0 or s[m.start() - 1] == "\n" else "\n\n"
        after = "" if m.end() == len(s) or s[m.end()] == "\n" else "\n\n"
        return before + "$$\n" + m.group(1).strip() + "\n$$" + after

    text = re.sub(r"(?<!\\)\$\$(.*?)\$\$", dollar_display, text, flags=re.S)

    def equation_number(m):
        if re.search(r"\\tag\*?\s*\{", m.group(1)):
            return m.group(0)
        return display(m.group(1).strip() + "\n\\tag{" + m.group(2) + "}")

    if infer_equation_numbers:
        # A display body never holds "$$", so a number is only ever taken into the display it follows.
        text = re.sub(r"(?<!\\)\$\$((?:(?!\$\$).)*?)\$\$[ \t]*(?:\n[ \t]*){0,2}\(([A-Za-z]?\d+(?:[.\-]\d+)*[a-z]?)\)[ \t]*(?=\n|$)",
                      equation_number, text, flags=re.S)
    protected, saved = protect(text)
    protected = re.sub(r"(?<!\w)([α-ωΑ-Ωℓℏ])(?!\w)", r"$\1$", protected)
    text = restore(protected, saved).strip()
    for i, c in enumerate(code):
        text = text.replace("ROVUCODEKEEP%dEND" % i, c)
    return text


def chunks(text, limit=1900):
    protected, saved = protect(text)
    out = []
    for paragraph in protected.split("\n\n"):
        if not paragraph.strip():
            continue
        if len(paragraph) <= limit:
            out.append(paragraph.strip())
            continue
        piece = ""
        for word in re.findall(r"\S+\s*", paragraph):
            if piece and len(piece) + len(word) > limit:
                out.append(piece.strip())
                piece = ""
            piece += word
        if piece:
            out.append(piece.strip())
    result = []
    for chunk in out:
        for i, atom in enumerate(saved):
            chunk = chunk.replace(marker(i), atom)
        result.append(chunk)
    return result


MATH_CASES = [
    "a $x$ b", "$$x$$", "costs $5 and $10", "$ x $ and $y$", "\\(a\\) and \\[b\\]", "$$a$$$b$",
    "\\begin{align*}a&=b\\\\c\\end{align*}", "\\begin{equation}x\\end{equation*} $y$",
    "x \\$5 and $y$", "$a\n\nb$", "$a\nb$", "$$\\text{\\$}$$", "\\\\[2pt] $z$", "$$a$$ $$b$$",
    "\\begin{gather}\\begin{split}a\\end{split}\\end{gather}", "$x$5 $y$", "$$ unclosed", "\\[ a \\\\]",
    "\\begin{eqnarray*}a\\\\end{eqnarray*}\\end{eqnarray*}", "中文 $\\alpha$，和 $$\\beta$$。",
]

PROTECT_CASES = [
    "", "plain text without atoms", "See Theorem 2 and Figure 4a.", "theorem 2 is lower case",
    "first-stage solution $x$ is one atom", "Scenario $s$ opens a sentence", "second stage cost $c$ and solution \\(x_1\\)",
    "the variable 𝐱 and problem 𝒫", "<b>bold</b> and <i>it</i>", "```\n$x$\n\n$y$\n```\nafter",
    "H<sub>2</sub>O and x<SUP>n</Sup>", "[label](figure.png) and ![alt\ntext](a.png)", "x ∈ A, √2, ✓ [12] `code` \\$5",
    "[1, 2] [1-3] [*] [\\*] [†‡] [∗]", "see https://example.org/a.b. and mail a.b@c.org or x@y.z",
    "[https://x.org](https://x.org) and [HTTP://Y.ORG](<https://y.org>)", "[ref]: https://x.org/a \"title\"\ntext",
    "  > [img]: fig.png\n[^1]: https://x.org", "![alt][lbl] and <!-- c\nd --> end",
    "Section 3 and Appendix A, Equation 3.1a, Table 3-2, Lemma 4.", "Proposition  12 with two blanks",
    "𝐀𝐁 ≤ 𝐂", "中文句子包含 $a+b$ 和 ∑ 符号。", "\\(x\\) then \\[y\\] then \\begin{align}z\\end{align}",
    "$5 and $10 are prices", "a <x and b> c", "http://a.org/(x)", "[see](http://a.org) [12]",
    "solution $x$$y$ and problem $$z$$", "Figure A and Table B2", "unclosed $$ display and `code`",
]

NORMALIZE_CASES = [
    "\\( x \\)", "a \\[x\\] b", "see $$x$$ here", "$$x$$", "line\n$$x$$\nline", "$$E=mc^2$$ (3)", "$$E=mc^2$$\n(3)",
    "$$E=mc^2$$\n\n(3)", "$$E=mc^2$$\n\n\n(3)", "$$E=mc^2$$ (3) text", "$$x \\tag{3}$$ (3)", "$$x$$ (A1)\n",
    "$$x$$ (2.1)", "$$x$$ (4b)", "$$x$$ (1-2)", "$$x$$ (ab1)", "\\begin{equation*}a=b\\end{equation*}",
    "\\begin{equation}a=b\\end{equation} (7)", "α-stable", "αβ α1 x_α $α$ `α` and ℓ or ℏ, Ω.",
    "`\\(x\\)` and\n```\n$$\n```\n", "text\n\n\n```\ncode \\(x\\)\n```\n\n\nafter", "  \n```py\nx\n```  \n",
    "~~~~\ncode\n~~~\n~~~~\nα", "```\n\\(x\\)\nnever closed", "$$a$$ text $$b$$ (3)",
    "$$\na\n$$\n\nbetween\n\n$$\nb\n$$\n(5)", "Greek [α](http://a.org/β) and <b>β</b>", "  \n  α  \n  ",
    "\\[a\\]\\[b\\]", "x \\$$ y", "\\(a\n\nb\\)", "$$ $$", "(3)\n$$x$$", "Let $x$ be α.\n\n$$y$$\n(2)\n\nNext.",
]

CHUNK_CASES = [
    ["", 1900], [" \n \t ", 1900], ["a\n\nb", 1900], ["aaaa bbbb cccc", 10], ["x" * 15, 10],
    ["aaaa\n\n\n\nbbbbbbbbb", 10], ["a\n\n\nb", 1900], ["$$\na\n\nb\n$$ tail", 10],
    ["$a$ $b$ $c$ $d$ $e$ $f$", 40], ["word " * 400, 1900], [("w" * 9 + " ") * 190, 1900],
    ["```\ncode\n\nmore\n```\n\nnext para", 5], ["  lead  \n\n  trail  ", 3],
]

UNWRAP_CASES = [
    "$ROVUKEEP000001END$", "$$\nROVUKEEP000003END\n$$", "\\(ROVUKEEP000002END\\)", "\\[ ROVUKEEP000000END \\]",
    "$ROVUKEEP000001END + 1$", "$$ROVUKEEP000001END$", "$ $ROVUKEEP000001END$ $", "$$ROVUKEEP000001END$$$ROVUKEEP000002END$",
    "text ROVUKEEP000004END text",
]

CODE_CASES = [
    "```\na\n```", "x\n\n\n```\nb\n```\n\n\ny", "```\nunclosed", "````\na\n```\n````", "  ```\na\n  ```  \n\n  z",
    "~~~\na\n~~~~\n~~~\n", "```\n```", "```x\n````\n```", "`a` ``b`` `c\nd`", "\u3000```\na\n```\u3000\n\u3000x",
    "```\na\n``` trailing\n```", "```` ```\nx\n```\n````", "\n\n\n", "```a`b\n```",
]


def random_cases(rng, tokens, count, longest):
    out = []
    for _ in range(count):
        out.append("".join(rng.choice(tokens) for _ in range(rng.randint(0, longest))))
    return out


def main():
    rng = random.Random(20240611)
    code_tokens = ["`", "``", "```", "~~~", "~", "\n", "\n\n", " ", "\t", "a", "\u3000", "\x1c"]
    math_tokens = ["$", "$$", "\\$", "\\(", "\\)", "\\[", "\\]", "\\begin{align}", "\\end{align}", "a", " ", "\n", "\n\n", "5", "\\\\"]
    atom_tokens = ["$", "$$", "`", "```", "<b>", "</b>", "<sub>", "</sub>", "[1]", "](x)", "![", "]", "(", ")", "\\$",
                   "\\(", "\\)", "∈", " ", "\n", "\n\n", "a", "http://x.y", "<!--", "-->", "Theorem 2", "solution",
                   "x@y.org", "α", "(3)", "[*]"]
    code_cases = CODE_CASES + random_cases(rng, code_tokens, 400, 14)
    math_cases = MATH_CASES + random_cases(rng, math_tokens, 300, 12)
    protect_cases = PROTECT_CASES + random_cases(rng, atom_tokens, 300, 12)
    normalize_cases = NORMALIZE_CASES + random_cases(rng, atom_tokens, 300, 10)

    table = {
        "math_pattern": MATH_PATTERN,
        "math": [{"text": t, "spans": [m.group(0) for m in MATH.finditer(t)]} for t in math_cases],
        "protect": [],
        "unwrap": [{"text": t, "result": unwrap(t)} for t in UNWRAP_CASES],
        "code": [],
        "normalize": [],
        "chunks": [{"text": t, "limit": n, "chunks": chunks(t, n)} for t, n in CHUNK_CASES],
    }
    for t in protect_cases:
        entry = {"text": t}
        for name, refs, math in (("default", False, True), ("refs", True, True), ("no_math", False, False)):
            protected, saved = protect(t, refs, math=math)
            entry[name] = {"text": protected, "saved": saved}
        table["protect"].append(entry)
    for t in code_cases:
        cut, code = cut_code(t)
        table["code"].append({"text": t, "cut": cut, "code": code})
    for t in normalize_cases:
        entry = {"text": t}
        for name, infer in (("numbers", True), ("no_numbers", False)):
            try:
                entry[name] = normalize_math(t, infer)
            except ValueError:
                entry[name] = None  # keep-marker text in the input: refused
        table["normalize"].append(entry)

    path = os.path.join("code", "engine_text", "tests", "golden", "engine_math.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(table, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
