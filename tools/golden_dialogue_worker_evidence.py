#!/usr/bin/env python3
"""Writes code/dialogue_worker_evidence/tests/golden/dialogue_worker_evidence.json: what Python's `re`
gives for the chat evidence patterns on a set of subjects (questions, excerpts, and generated mixes
of their pieces), and the answers of a direct transcription of the passage retrieval, the search
terms, the direct-request kinds and the first sentence of an excerpt. paper_text.for_context is
transcribed as the project's own (line ends to "\\n", control characters other than tab and line
feed, and DEL, removed).
Standard library only; run once from the repository root:
    python3 tools/golden_dialogue_worker_evidence.py
"""

import json
import random
import re

from golden_patterns import pattern_cases

FIELD = "(?:标题|题名|DOI|书目信息|年份|作者|链接)"
PATTERNS = {
    "WHOLE_CONTEXT": (r"全文|整篇|全篇|整章|上下文|上文|下文|上(?:一|个|次|轮)|刚才|刚刚|之前|前面|前文|前几|前两|附件|其他文献|其他论文|(?:本文|论文|文章)(?:的)?(?:结论|摘要|方法|作者)|(?:结合|对照|比较|联系|参照|参考).*(?:本文|文章|论文|全书|章节|结论|摘要|第.{1,6}节)|\b(?:previous|earlier|above answer|other paper|context|entire|whole|attachments?|the paper.s conclusion)\b|\b(?:compare|contrast|relate|in light of|in relation to)\b.*\b(?:paper|section|chapter|abstract|conclusion)\b", re.I),
    "TRANSLATION": (r"(?:^|[，。,:：\s]|请|帮我|给我|逐句|逐段|完整|直接|全文|重新|选区|原文|这段话?|这句话)翻译|翻译(?:成|为|一下|这[段句]|选区|原文)|译为|译成|英译中|中译英|英译汉|汉译英|\btranslate\b|\b(?:give|provide|want|need)\b.{0,24}\btranslation\b|^translation[.!? ]*$", re.I),
    "FURTHER_TASK": (r"解释|分析|概括|总结|举例|评价|比较|为何|为什么|是什么|什么意思|含义|是否|准确吗|错在哪|翻译(?:得|的)?(?:对[吗不]|准不准|错误|有误)|\b(?:explain|analy[sz]e|compare|summari[sz]e|why|assess|evaluate|critique|error|accurate)\b", re.I),
    "SELECTION": (r"选区|所选|划选|选中|这[几两一]?[段句话行处]|这(?:个)?公式|这(?:一)?部分|^(?:请|帮我|麻烦)?(?:逐句|逐段)?(?:解释|总结|润色|改写|概括|释义|什么意思)(?:一下)?[。！?？\s]*$|\b(?:this|these|selected|quoted)\s+(?:passages?|texts?|paragraphs?|sentences?|selections?|equations?|lines?)\b|^(?:please\s+)?(?:explain|summari[sz]e|rewrite|paraphrase)[.!?\s]*$", re.I),
    "CITE_REQUEST": (r"[,，；;]\s*(?:并|请)?(?:附上|标注|引用)(?:资料|来源|检索|证据|引用)*(?:编号|链接)?\s*[。.!！?？]?$", 0),
    "NOT_DIRECT": (r"若|如果|为什么|为何|如何|对比|比较|有何|区别|举例|例子|原因|归纳|分析|概括|总结|评价|意味着|说明理由|分别|场景|能否|能不能|以及|\b(?:why|how|and|compare|explain|summari[sz]e|example)\b", re.I),
    "DEFINITION": (r"(?:请)?(?:用一句话)?(?:说明|解释)?\s*(?:什么是[^，、,；;。?？]{1,90}|[^，、,；;。?？]{1,90}是什么)[。！?？ ]*|(?:what is|define)\s+[^,;?]{1,90}[? ]*", re.I),
    "METADATA": (r"(?:只(?:给出|列出|要|返回)|请列出)\s*(?:论文的?|文献的?|文章的?)?\s*" + FIELD + r"(?:[\s，、,和及与/]*" + FIELD + r")*[\s。.!！?？]*$", re.I),
    "ENGLISH_TERM": (r"[a-z]{3,}", 0),
    "CJK_RUN": ("[\u4e00-\u9fff]+", 0),
    "KEY_SECTION": (r"abstract|摘要|conclusion|结论", 0),
    "FIRST_SENTENCE": (r"(?<=[。！？])|(?<=[.!?])\s+", 0),
    "LOCAL_MATERIAL": (r"本文|本篇|当前文献|这篇|本地|附件|this (?:article|paper)|attached", re.I),
}
# The C++ table writes the CJK range as the escape Python reads; compare the texts as written.
WRITTEN = {"CJK_RUN": r"[\u4e00-\u9fff]+"}
C = {name: re.compile(text, flags) for name, (text, flags) in PATTERNS.items()}

EN_STOP = {"the", "this", "that", "what", "which", "how", "why", "does", "paper", "article", "please"}
ZH_STOP = {"什么", "哪些", "如何", "文章", "本文", "这个", "一下", "可以"}
KEY_WORDS = [("均衡", "equilibrium"), ("假设", "hypothesis"), ("方法", "method"), ("贡献", "contribution"), ("稳健", "robust"),
             ("最优", "optimal"), ("需求", "demand"), ("库存", "inventory"), ("证明", "proof"), ("定理", "theorem"),
             ("推论", "corollary"), ("实验", "experiment"), ("回归", "regression"), ("识别", "identification"), ("因果", "causal"),
             ("局限", "limitation"), ("结论", "conclusion"), ("成本", "cost"), ("远程", "teleconsultation"), ("线下", "offline"),
             ("预约", "appointment"), ("数据", "data")]
assert len(EN_STOP) == 11 and len(ZH_STOP) == 8 and len(KEY_WORDS) == 22


def for_context(text):
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    return "".join(ch for ch in text if not ((ord(ch) < 0x20 and ch not in "\t\n") or ord(ch) == 0x7F))


def terms(question):
    out = set(C["ENGLISH_TERM"].findall(question.lower())) - EN_STOP
    pieces = set()
    for run in C["CJK_RUN"].findall(question):
        pieces.update(run[i:i + 2] for i in range(len(run) - 1))
    out |= pieces - ZH_STOP
    for zh, en in KEY_WORDS:
        if zh in question:
            out.add(en)
    return out


def retrieve(article, question, selected="", limit=4500):
    article, question, selected = for_context(article), for_context(question), for_context(selected)
    words = terms(question)
    candidates, counter = [], 1
    for piece in article.split("\n\n"):
        start = counter
        counter += piece.count("\n") + 2
        if not piece.strip():
            continue
        low = piece.lower()
        score = sum(low.count(t) for t in words)
        if C["KEY_SECTION"].search(low):
            score += 2
        if len(candidates) < 3:
            score += 1
        candidates.append({"label": "L%d" % start, "line": start - 1, "excerpt": piece[:2400], "score": score})
    result, remaining = [], limit
    if selected.strip():
        pos = article.find(selected)
        if pos >= 0:
            line = article.count("\n", 0, pos)
            result.append({"label": "L%d" % (line + 1), "excerpt": selected, "selected": True, "line": line})
        else:
            result.append({"label": "L0", "excerpt": selected, "selected": True})
        remaining -= len(selected)
    for c in sorted(candidates, key=lambda c: (-c["score"], c["line"])):
        if remaining < 150:
            break
        if any(e["label"] == c["label"] for e in result):
            continue
        excerpt = c["excerpt"][:remaining]
        result.append({"label": c["label"], "line": c["line"], "excerpt": excerpt})
        remaining -= len(excerpt)
    return result


def direct_request(question):
    rest = C["CITE_REQUEST"].sub("", question.strip())
    if C["NOT_DIRECT"].search(rest):
        return ""
    if C["DEFINITION"].fullmatch(rest):
        return "definition"
    if C["METADATA"].search(rest):
        return "metadata"
    return ""


def first_sentence(excerpt):
    return C["FIRST_SENTENCE"].split(excerpt, maxsplit=1)[0].strip()


QUESTIONS = [
    "翻译这段", "翻译这段并解释", "这段话什么意思", "结合全文解释这段", "今天天气如何", "请翻译", "把这段翻译成中文", "translate this",
    "Translation.", "please give me a translation of it", "explain", "Please summarise!", "summarize these paragraphs", "这个公式",
    "这一部分说了什么", "compare this with the paper's conclusion", "what did the previous answer say", "the paper’s conclusion",
    "the paper's conclusion", "参照第三节", "结合上一轮回答", "本文的方法", "翻译得对吗", "翻译有误", "is this translation accurate",
    "什么是纳什均衡？", "请解释什么是纳什均衡，并附上来源", "什么是纳什均衡，为什么重要", "只给出标题和DOI", "what is entropy",
    "what is entropy and why does it grow", "What Is Entropy?  ", "define  utility", "纳什均衡是什么。", "用一句话说明什么是熵",
    "只列出论文的标题、作者、年份。", "请列出文献题名与链接", "只要DOI", "只给出标题 和 作者\n", "只返回书目信息/链接!",
    "什么是熵；请附上资料编号。", "什么是熵,标注来源", "什么是熵，引用检索链接？", "什么是熵，附上", "x，并附上来源", "how it works",
    "如果这样呢", "这篇文章的方法是什么", "本地附件里怎么说", "about this Paper", "the attached file", "什么是均衡", "方法 Method METHODS",
    "数据的回归方法与稳健性", "the theorem and its proof", "一二三", "a", "", "  \n", "Model of demand, cost and inventory",
]
EXCERPTS = [
    "纳什均衡是博弈论中的一个概念。它由纳什提出。", "Entropy is a measure. It grows.", "The value 3.5 is small. Next one.",
    "End.Next", "Wow! Really? Yes.", "第一句。 第二句", "No sentence end", "", "  lead. trail  ", "Is it?\nYes.\tNo.", "结束！再来？好",
    "A\u3000B. C",
]
rng = random.Random(36)
PIECES = ["翻译", "这段", "解释", "全文", "什么是", "是什么", "，", "。", "?", "？", " ", "\n", "并附上来源", "只给出", "标题", "DOI", "和",
          "what is", "define", "why", "translate", "this", "passage", "compare", "paper", "结论", "摘要", "abstract", "本文", "附件",
          "attached", "Method", "上一轮", "选区", "请", "x", "。 ", ". ", "! "]
MIXES = ["".join(rng.choice(PIECES) for _ in range(rng.randint(1, 8))) for _ in range(80)]

ARTICLES = [
    "",
    "x\n\n\n\ny",
    "# Title\n\nAbstract\n\nWe study the equilibrium of a market.\n\nMethod: regression with data.\n\n"
    "The methods are robust.\n\n## Conclusion\n\nEquilibrium exists and the METHOD works.\n\nAppendix with nothing.",
    "第一段介绍。\n\n本文研究纳什均衡的存在性。\n\n摘要：均衡与最优。\n\n证明见附录，定理一成立。\n\n结论：均衡存在。",
    "Line one\r\nline two\r\n\r\nThird\x07 para with Method\n\n \n\nfourth para",
    "\n\n".join("Paragraph %d about demand and cost. " % i + "word " * (30 * i) for i in range(1, 9)),
    "A" * 3000 + "\n\nshort tail with method",
    "Straße İstanbul METHOD\n\nplain",
]
RETRIEVALS = []
for article in ARTICLES:
    for question in ["什么是均衡", "Method and data", "the paper", "", "结论与证明", "Equilibrium?"]:
        RETRIEVALS.append({"article": article, "question": question, "selected": "", "limit": 4500})
RETRIEVALS += [
    {"article": ARTICLES[2], "question": "method", "selected": "We study the equilibrium", "limit": 4500},
    {"article": ARTICLES[2], "question": "method", "selected": "the equilibrium of a market", "limit": 4500},
    {"article": ARTICLES[2], "question": "method", "selected": "not in the text", "limit": 4500},
    {"article": ARTICLES[2], "question": "method", "selected": "   ", "limit": 4500},
    {"article": "", "question": "x", "selected": "sel", "limit": 4500},
    {"article": ARTICLES[5], "question": "demand", "selected": "", "limit": 1000},
    {"article": ARTICLES[5], "question": "demand", "selected": "", "limit": 300},
    {"article": ARTICLES[6], "question": "zzz", "selected": "", "limit": 1000},
    {"article": ARTICLES[6], "question": "method", "selected": "s" * 4400, "limit": 4500},
    {"article": ARTICLES[3], "question": "均衡", "selected": "本文研究纳什均衡", "limit": 200},
]
# Budgets at the floor: a remaining budget of exactly 150 takes a paragraph, 149 stops.
FLOOR = "a" * 200 + "\n\n" + "b" * 200
RETRIEVALS += [{"article": FLOOR, "question": "", "selected": "", "limit": 350},
               {"article": FLOOR, "question": "", "selected": "", "limit": 349}]


def main():
    subjects = QUESTIONS + EXCERPTS + MIXES + [a for a in ARTICLES if a]
    patterns = []
    for name, (text, flags) in PATTERNS.items():
        cases = pattern_cases(C[name], subjects, fullmatch=True)
        letters = ("i" if flags & re.I else "") + ("m" if flags & re.M else "") + ("s" if flags & re.S else "")
        patterns.append({"name": name, "pattern": WRITTEN.get(name, text), "flags": letters, "cases": cases})
    table = {
        "subjects": subjects,
        "patterns": patterns,
        "english_stop": sorted(EN_STOP),
        "chinese_stop": sorted(ZH_STOP),
        "key_words": KEY_WORDS,
        "terms": [{"question": q, "terms": sorted(terms(for_context(q)))} for q in QUESTIONS + MIXES],
        "retrieve": [dict(case, result=retrieve(**case)) for case in RETRIEVALS],
        "direct_request": [{"question": q, "kind": direct_request(q)} for q in QUESTIONS + MIXES],
        "first_sentence": [{"excerpt": e, "sentence": first_sentence(e)} for e in EXCERPTS + MIXES],
    }
    with open("code/dialogue_worker_evidence/tests/golden/dialogue_worker_evidence.json", "w", encoding="utf-8") as f:
        json.dump(table, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
