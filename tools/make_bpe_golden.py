#!/usr/bin/env python3
"""Writes the byte-level BPE test tokenizer and its table of expected ids.

Standard library only. The reference below is independent of the C++ code: the Qwen2 split
pattern is emulated by a hand-written scanner over unicodedata categories (the regex module is
not in the standard library), and merges are applied the classic way, lowest rank first.

Outputs (under platform/transformers/tests/):
  data/bpe/tokenizer.json, data/bpe/tokenizer_config.json  -- the tokenizer folder
  bpe_golden.json                                          -- [{"text", "ids", "decoded"}]
Run from the repository root:  python3 tools/make_bpe_golden.py
"""
import json
import os
import unicodedata

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "platform", "transformers", "tests")

PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
           r"|\s*[\r\n]+|\s+(?!\S)|\s+")

# Unicode White_Space, the meaning of \s in the tokenizer's regular expressions.
WHITE = set("\t\n\x0b\x0c\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000") | {chr(c) for c in range(0x2000, 0x200B)}


def is_l(c):
    return unicodedata.category(c).startswith("L")


def is_n(c):
    return unicodedata.category(c).startswith("N")


def is_s(c):
    return c in WHITE


def is_other(c):
    return not (is_s(c) or is_l(c) or is_n(c))


def match_at(t, i):
    """Length of the pattern's match at position i (the alternatives in order)."""
    n = len(t)
    c = t[i]
    # (?i:'s|'t|'re|'ve|'m|'ll|'d)
    if c == "'" and i + 1 < n:
        if t[i + 1].lower() in "st":
            return 2
        if i + 2 < n and t[i + 1:i + 3].lower() in ("re", "ve"):
            return 3
        if t[i + 1].lower() == "m":
            return 2
        if i + 2 < n and t[i + 1:i + 3].lower() == "ll":
            return 3
        if t[i + 1].lower() == "d":
            return 2
    # [^\r\n\p{L}\p{N}]?\p{L}+
    j = i
    if c not in "\r\n" and not is_l(c) and not is_n(c) and i + 1 < n and is_l(t[i + 1]):
        j = i + 1
    if is_l(t[j]):
        while j < n and is_l(t[j]):
            j += 1
        return j - i
    # \p{N}
    if is_n(c):
        return 1
    # ' ?[^\s\p{L}\p{N}]+[\r\n]*'
    j = i + 1 if c == " " and i + 1 < n and is_other(t[i + 1]) else i
    if is_other(t[j]):
        while j < n and is_other(t[j]):
            j += 1
        while j < n and t[j] in "\r\n":
            j += 1
        return j - i
    if not is_s(c):
        raise AssertionError("pattern does not cover %r" % c)
    end = i
    while end < n and is_s(t[end]):
        end += 1
    # \s*[\r\n]+ : up to and including the last newline of the run
    last_newline = max((k for k in range(i, end) if t[k] in "\r\n"), default=None)
    if last_newline is not None:
        return last_newline + 1 - i
    # \s+(?!\S)
    if end == n:
        return end - i
    if end - i >= 2:
        return end - 1 - i
    # \s+
    return end - i


def split_words(t):
    out, i = [], 0
    while i < len(t):
        k = match_at(t, i)
        out.append(t[i:i + k])
        i += k
    return out


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


BYTE = bytes_to_unicode()
UNBYTE = {v: k for k, v in BYTE.items()}


def byte_word(w):
    return "".join(BYTE[b] for b in w.encode("utf-8"))


CORPUS = """
Hello world! Hello there, world. The quick brown fox jumps over the lazy dog.
It's a test; we're testing the tokenizer, and they'll see what we've done.
Numbers like 1234567890 and 3.14159 or 2024-06-01 appear in papers.
你好，世界！你好，朋友。这是一个测试，我们正在测试分词器。中文文本和英文文本混合。
学术论文翻译成简体中文。模型生成中文译文。你好你好你好。
Emoji are fun 😀😀 👍🏽 🎉 and so are symbols like ∑ ∫ ≤ ≥ → ← ©.
    indented code block
\tdef f(x):\n\t\treturn x + 1\n
Mixed中文English混合123 text 文本 text.
नमस्ते दुनिया, مرحبا بالعالم, Привет мир, こんにちは世界, 안녕하세요 세계.
"""


def train_merges(corpus, count):
    words = {}
    for line in corpus.split("\n"):
        for w in split_words(line + "\n"):
            key = tuple(byte_word(w))
            words[key] = words.get(key, 0) + 1
    merges = []
    for _ in range(count):
        pairs = {}
        for w, f in words.items():
            for a, b in zip(w, w[1:]):
                pairs[(a, b)] = pairs.get((a, b), 0) + f
        if not pairs:
            break
        best = min(pairs, key=lambda p: (-pairs[p], p))
        if pairs[best] < 2:
            break
        merges.append(best)
        merged = {}
        for w, f in words.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and (w[i], w[i + 1]) == best:
                    out.append(w[i] + w[i + 1])
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            merged[tuple(out)] = merged.get(tuple(out), 0) + f
        words = merged
    return merges


def bpe(word, ranks):
    parts = list(word)
    while len(parts) > 1:
        best = None
        for k in range(len(parts) - 1):
            r = ranks.get((parts[k], parts[k + 1]))
            if r is not None and (best is None or r < best[0]):
                best = (r, k)
        if best is None:
            break
        pair = (parts[best[1]], parts[best[1] + 1])
        out, i = [], 0
        while i < len(parts):
            if i + 1 < len(parts) and (parts[i], parts[i + 1]) == pair:
                out.append(parts[i] + parts[i + 1])
                i += 2
            else:
                out.append(parts[i])
                i += 1
        parts = out
    return parts


ADDED = [
    ("<|endoftext|>", True),
    ("<|im_start|>", True),
    ("<|im_end|>", True),
    ("<think>", False),
    ("</think>", False),
]


def encode(text, vocab, ranks, added_ids):
    ids = []
    # Added tokens are found in the raw text first, leftmost, longest first.
    order = sorted(added_ids, key=len, reverse=True)
    i, gap = 0, 0
    segments = []
    while i < len(text):
        hit = next((tok for tok in order if text.startswith(tok, i)), None)
        if hit is None:
            i += 1
            continue
        if i > gap:
            segments.append((text[gap:i], None))
        segments.append((hit, added_ids[hit]))
        i += len(hit)
        gap = i
    if gap < len(text):
        segments.append((text[gap:], None))
    for seg, tid in segments:
        if tid is not None:
            ids.append(tid)
            continue
        seg = unicodedata.normalize("NFC", seg)
        for w in split_words(seg):
            for piece in bpe(byte_word(w), ranks):
                ids.append(vocab[piece])
    return ids


def decode(ids, inverse, skip_special, special_ids):
    data = bytearray()
    for i in ids:
        if skip_special and i in special_ids:
            continue
        tok = inverse[i]
        if all(ch in UNBYTE for ch in tok):
            data.extend(UNBYTE[ch] for ch in tok)
        else:
            data.extend(tok.encode("utf-8"))
    return data.decode("utf-8", "replace")


CASES = [
    "Hello world",
    "Hello world! The quick brown fox.",
    "你好，世界！",
    "学术论文翻译成简体中文。",
    "Emoji 😀👍🏽🎉 end",
    "   leading and   multiple   spaces  ",
    "trailing spaces   ",
    "tabs\tand\nnewlines\n\n\nend\r\n",
    "x  \n  y",
    "digits 1234567 and 3.14 and ٣٤٥",
    "It's we'RE they'll I'd you've",
    "<|im_start|>user\n你好<|im_end|>\n",
    "<think>\nreason\n</think>\n\nanswer",
    "a<|endoftext|>b<|endoftext|>",
    "Mixed中文English混合123",
    "cafe\u0301 na\u00efve",
    "नमस्ते दुनिया",
    "∑ ∫ ≤ → ©",
    "def f(x):\n\treturn x + 1\n",
    "",
]


def main():
    merges = train_merges(CORPUS, 300)
    vocab = {}
    for b in range(256):
        vocab[BYTE[b]] = b
    for a, b in merges:
        vocab.setdefault(a + b, len(vocab))
    added_ids = {}
    for content, _ in ADDED:
        added_ids[content] = len(vocab) + len(added_ids)
    special_ids = {added_ids[c] for c, special in ADDED if special}
    ranks = {m: r for r, m in enumerate(merges)}
    inverse = {v: k for k, v in vocab.items()}
    inverse.update({v: k for k, v in added_ids.items()})

    tokenizer = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {"id": added_ids[c], "content": c, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": special}
            for c, special in ADDED
        ],
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {
            "type": "Sequence",
            "pretokenizers": [
                {"type": "Split", "pattern": {"Regex": PATTERN}, "behavior": "Isolated", "invert": False},
                {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
            ],
        },
        "post_processor": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False,
                           "use_regex": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False},
        "model": {
            "type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
            "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
            "vocab": vocab,
            "merges": [a + " " + b for a, b in merges],
        },
    }
    config = {
        "add_prefix_space": False,
        "bos_token": None,
        "eos_token": "<|im_end|>",
        "pad_token": "<|endoftext|>",
        "unk_token": None,
        "clean_up_tokenization_spaces": False,
        "model_max_length": 131072,
        "errors": "replace",
    }
    folder = os.path.join(ROOT, "data", "bpe")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False, indent=1)
        f.write("\n")
    with open(os.path.join(folder, "tokenizer_config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f, ensure_ascii=False, indent=2)
        f.write("\n")

    table = []
    for text in CASES:
        ids = encode(text, vocab, ranks, added_ids)
        entry = {
            "text": text,
            "ids": ids,
            "decoded": decode(ids, inverse, False, special_ids),
            "decoded_skip_special": decode(ids, inverse, True, special_ids),
        }
        table.append(entry)
    with open(os.path.join(ROOT, "bpe_golden.json"), "w", encoding="utf-8") as f:
        f.write("[\n" + ",\n".join(json.dumps(e, ensure_ascii=False) for e in table) + "\n]\n")
    print("merges:", len(merges), "vocab:", len(vocab) + len(added_ids), "cases:", len(table))


if __name__ == "__main__":
    main()
