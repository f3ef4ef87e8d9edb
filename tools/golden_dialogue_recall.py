#!/usr/bin/env python3
"""Writes code/dialogue_recall/tests/golden/dialogue_recall.json: what Python's `re` gives for the
conversation history's patterns (the recall patterns and the record identifier) on a set of
subjects, and the answers of a direct transcription of the recall of earlier questions.
The C++ tests compare against this table. Standard library only; run once from the repository root:
    python3 tools/golden_dialogue_recall.py
"""

import json
import re

from golden_patterns import pattern_cases

COUNT = "(?:10|[1-9一两二三四五六七八九十])"
RECENT = "(?:(?:前|上|最近的?|最后的?|过去的?)" + COUNT + "(?:轮|次|条|个)(?:对话|聊天)?|刚才|刚刚|之前|先前|此前|前面|上次|上回|最近)"
ASKED = "(?:(?:都|分别)?(?:向你|跟你)?(?:提问|提|问)(?:你|的|了|过|出|是)*)"
WHAT = "(?:什么|啥|哪些|哪(?:几|" + COUNT + ")个)(?:的问题|问题|事)?"
RECALL = ("(?:请(?:问|告诉我|列出)?|你还记得)?(?:(?:我(?:在)?)?" + RECENT + "(?:中|里)?[，,]?(?:我)?" + ASKED + WHAT
          + "|我" + ASKED + "哪些问题|(?:我的?" + RECENT + "|上(?:一|1)?个)的?(?:提问|问题)(?:分别|都)?(?:是|有)(?:什么|啥|哪些)"
          + "|我(?:最近|之前|刚才)" + ASKED + "的?(?:那)?" + COUNT + "个问题(?:分别)?是(?:什么|啥|哪些))(?:呢|吗|来着)?")
EN_RECALL = ("(?:what (?:was|were) my (?:last|previous) (?:(one|two|three|10|[1-9]) )?questions?"
             "|what did i (?:just |previously )?ask(?: you)?(?: last)?)")

# name -> (pattern text, flags): the same table as the C++ module's.
PATTERNS = {
    "RECALL": (RECALL, 0),
    "EN_RECALL": (EN_RECALL, re.I),
    "COUNT": (COUNT + "(?=轮|次|条|个)", 0),
    "PLURAL": ("哪些|哪几个|分别|都", 0),
    "IDENTIFIER": (r"(active|archive):([a-f0-9]{64}(?:-\d{8}-\d{6}-[a-f0-9]{6})?)", 0),
}

HEX = "0123456789abcdef" * 4
SUBJECTS = [
    "我之前问了什么", "前两轮对话里我问了什么", "我问过哪些问题", "上一个问题是什么", "上1个问题是啥",
    "我的前三个问题分别是什么", "我最近三次提问是什么", "我之前问的3个问题是什么", "我前两轮问了什么",
    "请问我刚才问了什么呢", "你还记得我之前问了哪些问题吗", "请列出最近10条对话中，我问的什么",
    "请告诉我前面,我都问了哪几个问题来着", "我最近问你的那两个问题分别是哪些", "我在上次跟你提了啥事",
    "最近的问题是什么", "我之前问了什么，为什么", "我之前问了什么?", "之前问了什么", "前十一轮问了什么",
    "我上回提问过的哪5个问题", "过去的两次聊天里问出了啥", "我的上个问题是什么", "你好", "",
    "what was my last question", "what were my last two questions", "what were my previous 3 questions",
    "what were my last questions", "what did i just ask", "what did i ask you last", "What Did I Previously Ask",
    "what did i  ask", "what were my last 10 questions", "what were my last 11 questions",
    "what were my last four questions", "what is my last question",
    "active:" + HEX, "archive:" + HEX + "-20240102-030405-a1b2c3", "active:" + HEX.upper(),
    "archive:" + HEX, "active:" + HEX + "-20240102-030405-a1b2c3", " active:" + HEX, "active:" + HEX + "\n",
    "archived:" + HEX, "Active:" + HEX, "archive:" + HEX + "-2024010٢-030405-a1b2c3", "active:" + HEX[:63] + "/",
]

DIGITS = {"一": 1, "两": 2, "二": 2, "三": 3, "四": 4, "五": 5, "六": 6, "七": 7, "八": 8, "九": 9, "十": 10}
WORDS = {"one": 1, "two": 2, "three": 3}


def recall_questions(question, history):
    text = str(question).strip().rstrip("。！？.!? ").lower()
    compact = re.sub(r"\s+", "", text)
    if re.fullmatch(RECALL, compact):
        found = re.search(COUNT + "(?=轮|次|条|个)", compact)
        if found:
            count = int(found.group(0)) if found.group(0).isdigit() else DIGITS[found.group(0)]
        else:
            count = 2 if re.search("哪些|哪几个|分别|都", compact) else 1
    else:
        match = re.fullmatch(EN_RECALL, text, re.I)
        if not match:
            return None
        number = match.group(1)
        if number and number.isdigit():
            count = min(int(number), 10)
        elif number:
            count = WORDS[number]
        else:
            count = 2 if text.endswith("questions") else 1
    current = str(question).strip()
    turns, trailing = [], True
    for item in reversed(history if isinstance(history, list) else []):
        if not isinstance(item, dict) or item.get("role") not in ("user", "assistant"):
            continue
        if item["role"] == "assistant":
            trailing = False
            continue
        content = item.get("content")
        if not isinstance(content, str) or not content.strip():
            continue
        if trailing and content.strip() == current:
            continue
        trailing = False
        turns.append(content)
        if len(turns) >= count:
            break
    turns.reverse()
    if not turns:
        return "这段对话里还没有更早的提问记录。"
    if len(turns) == 1:
        return ("这段对话里只记录到一个更早的提问：" if count > 1 else "你上一个问题是：") + "\n\n" + turns[0]
    return "你最近的提问，按先后顺序是：\n\n" + "\n\n".join("%d. %s" % (i + 1, q) for i, q in enumerate(turns))


def u(text):
    return {"role": "user", "content": text}


def a(text):
    return {"role": "assistant", "content": text}


LONG = [u("Q%d" % i) for i in range(1, 15)]
HISTORIES = [
    [u("A?"), a("a"), u("B?"), a("b"), u("我之前问了什么？")],
    [],
    "not a list",
    [u("我之前问了什么？")],
    [u("我之前问了什么？"), a("x")],
    [u("  前后有空白\n"), a("x"), u("   "), {"role": "user", "content": 3}, "x", {"role": "system", "content": "s"}],
    LONG,
    [u("only one"), a("x")],
]
QUESTIONS = ["我之前问了什么？", "我之前问了哪些问题", "我前三个问题是什么", "我前两轮问了什么",
             "我的前三个问题分别是什么", "我之前问的3个问题是什么", "上一个问题是什么",
             "What were my last two questions?", "what were my previous 3 questions", "what were my last questions",
             "What did I just ask?", "what did i  ask", "最近的问题是什么", "我之前问了什么，为什么？",
             "what were my last 10 questions!!", "请列出前十个问题是什么", None, 7]


def main():
    patterns = []
    for name, (text, flags) in PATTERNS.items():
        cases = pattern_cases(re.compile(text, flags), SUBJECTS, fullmatch=True)
        patterns.append({"name": name, "pattern": text, "flags": "i" if flags & re.I else "", "cases": cases})
    recall = []
    for history in HISTORIES:
        for question in QUESTIONS:
            recall.append({"question": question, "history": history, "answer": recall_questions(question, history)})
    table = {"subjects": SUBJECTS, "patterns": patterns, "recall": recall}
    with open("code/dialogue_recall/tests/golden/dialogue_recall.json", "w", encoding="utf-8") as f:
        json.dump(table, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
