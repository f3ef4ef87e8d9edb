#!/usr/bin/env python3
"""Reference table for Marian beam search: an independent forward pass and beam search.

  /usr/bin/python3 tools/make_marian_beam_reference.py
      Writes platform/transformers/tests/data/marian_beam/reference.json:
      - "folder": the tiny random Marian model the test writes (config.json and every tensor's
        name, shape, scale and mean; values come from the seeded generator of
        tools/make_qwen3_vl_reference.py) and its generation configurations by name;
      - "logits": one source, decoder ids and the logits at every decoder position;
      - "cases": batches of sources with generation options, and per source the sequence, score
        and finish reason of the best hypothesis.

The forward pass is written here in torch float64 from the published Marian definition
(scaled shared embeddings plus sinusoidal positions with the sines in the first half, post-norm
encoder and decoder layers with cross-attention, SiLU, output projection plus final_logits_bias).
The search follows generate() of the Hugging Face library for beam search, recomputing the whole
decoder at every step: log-softmax of the logits; repetition penalty, no-repeat n-grams, bad
words and the forced end of sequence at the last step on those; log-softmax again when
renormalize_logits; the beams' scores added; the best 2 * num_beams candidates, where an
end-of-sequence candidate ranked below num_beams is dropped and a better one becomes a finished
hypothesis scored sum / length ** length_penalty (length: the generated tokens, the end token
counted, the decoder start token not); a source is done when num_beams hypotheses are finished
and, without early stopping, the best candidate's sum over the next length can no longer beat
the worst of them; at max_new_tokens the running beams are scored over their generated tokens.
Each decision must win by a margin well above float32 rounding, so the float32 runtime under
test must take the same path; the script refuses a case that comes too close.

Needs Debian's python3-torch and python3-numpy. The test reads the committed table and needs
neither.
"""
import importlib.util
import math
import os

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "platform", "transformers", "tests", "data", "marian_beam", "reference.json")

_spec = importlib.util.spec_from_file_location("qwen3_vl_reference", os.path.join(HERE, "make_qwen3_vl_reference.py"))
vl = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(vl)

VOCAB, D, HEADS, LAYERS, FFN, POSITIONS = 40, 16, 2, 2, 32, 64
# The end token has one of the largest output biases, so that some beams end before the length.
EOS, PAD = 20, VOCAB - 1
MARGIN = 1e-4

CONFIG = {
    "architectures": ["MarianMTModel"], "model_type": "marian", "vocab_size": VOCAB, "decoder_vocab_size": VOCAB,
    "d_model": D, "encoder_layers": LAYERS, "decoder_layers": LAYERS, "encoder_attention_heads": HEADS,
    "decoder_attention_heads": HEADS, "encoder_ffn_dim": FFN, "decoder_ffn_dim": FFN,
    "max_position_embeddings": POSITIONS, "activation_function": "swish", "scale_embedding": True,
    "share_encoder_decoder_embeddings": True, "tie_word_embeddings": False, "pad_token_id": PAD,
    "eos_token_id": EOS, "decoder_start_token_id": PAD, "is_encoder_decoder": True,
}

# The generation configuration of the published translation models, and one without any of
# their processors.
GENERATION = {
    "opus": {"bad_words_ids": [[PAD]], "bos_token_id": EOS, "decoder_start_token_id": PAD, "eos_token_id": EOS,
             "forced_eos_token_id": EOS, "max_length": 24, "num_beams": 4, "pad_token_id": PAD,
             "renormalize_logits": True},
    "plain": {"decoder_start_token_id": PAD, "eos_token_id": EOS, "max_length": 24, "num_beams": 4,
              "pad_token_id": PAD},
}


def tensors():
    """(name, shape, scale, mean) of every tensor of the tiny model."""
    out = [("model.shared.weight", [VOCAB, D], 1.0, 0.0), ("final_logits_bias", [1, VOCAB], 2.0, 0.0),
           ("lm_head.weight", [VOCAB, D], 0.6, 0.0)]

    def linear(p, rows, cols):
        return [(p + ".weight", [rows, cols], 0.5, 0.0), (p + ".bias", [rows], 0.1, 0.0)]

    def norm(p):
        return [(p + ".weight", [D], 0.2, 1.0), (p + ".bias", [D], 0.1, 0.0)]

    for side in ("encoder", "decoder"):
        for i in range(LAYERS):
            p = "model.%s.layers.%d." % (side, i)
            attentions = ["self_attn"] + (["encoder_attn"] if side == "decoder" else [])
            for a in attentions:
                for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
                    out += linear(p + a + "." + proj, D, D)
                out += norm(p + a + "_layer_norm")
            out += linear(p + "fc1", FFN, D) + linear(p + "fc2", D, FFN) + norm(p + "final_layer_norm")
    return out


def weights():
    return {name: torch.from_numpy(vl.values(name, int(np.prod(shape)), scale, mean).reshape(shape)).double()
            for name, shape, scale, mean in tensors()}


# ---- the model ----------------------------------------------------------------------------------


def sinusoids(n, dim):
    angle = np.array([[pos / np.power(10000, 2 * (j // 2) / dim) for j in range(dim)] for pos in range(n)])
    out = np.zeros((n, dim))
    half = dim // 2 + dim % 2
    out[:, :half] = np.sin(angle[:, 0::2])
    out[:, half:] = np.cos(angle[:, 1::2])
    return torch.from_numpy(out.astype(np.float32)).double()


class Marian:
    def __init__(self, W):
        self.W = W
        self.positions = sinusoids(POSITIONS, D)
        self.scale = math.sqrt(D)

    def linear(self, x, p):
        return x @ self.W[p + ".weight"].T + self.W[p + ".bias"]

    def norm(self, x, p):
        return F.layer_norm(x, (D,), self.W[p + ".weight"], self.W[p + ".bias"], 1e-5)

    def attention(self, x, memory, p, causal):
        n, lq, lk, dh = x.shape[0], x.shape[1], memory.shape[1], D // HEADS
        q = (self.linear(x, p + ".q_proj") * dh ** -0.5).view(n, lq, HEADS, dh).transpose(1, 2)
        k = self.linear(memory, p + ".k_proj").view(n, lk, HEADS, dh).transpose(1, 2)
        v = self.linear(memory, p + ".v_proj").view(n, lk, HEADS, dh).transpose(1, 2)
        s = q @ k.transpose(-1, -2)
        if causal:
            s = s.masked_fill(torch.ones(lq, lk, dtype=torch.bool).triu(1), float("-inf"))
        o = (torch.softmax(s, -1) @ v).transpose(1, 2).reshape(n, lq, D)
        return self.linear(o, p + ".out_proj")

    def layer(self, x, p, memory=None):
        x = self.norm(x + self.attention(x, x, p + "self_attn", memory is not None), p + "self_attn_layer_norm")
        if memory is not None:
            x = self.norm(x + self.attention(x, memory, p + "encoder_attn", False), p + "encoder_attn_layer_norm")
        return self.norm(x + self.linear(F.silu(self.linear(x, p + "fc1")), p + "fc2"), p + "final_layer_norm")

    def embed(self, ids):
        ids = torch.tensor(ids)
        return self.W["model.shared.weight"][ids] * self.scale + self.positions[:ids.shape[-1]]

    def encode(self, source):
        x = self.embed([source])
        for i in range(LAYERS):
            x = self.layer(x, "model.encoder.layers.%d." % i)
        return x

    def logits(self, memory, rows):
        """Logits [rows, length, vocab] of decoder rows of one length over one encoded source."""
        y = self.embed(rows)
        memory = memory.expand(len(rows), -1, -1)
        for i in range(LAYERS):
            y = self.layer(y, "model.decoder.layers.%d." % i, memory)
        return y @ self.W["lm_head.weight"].T + self.W["final_logits_bias"][0]


# ---- the search ---------------------------------------------------------------------------------


class Margins:
    """The closest call of a case: every comparison the search makes must be decided clearly."""

    def __init__(self):
        self.smallest = float("inf")

    def note(self, a, b):
        if math.isfinite(a) and math.isfinite(b):
            self.smallest = min(self.smallest, abs(a - b))


def settings(generation, options):
    g = GENERATION[generation]
    s = {
        "num_beams": options.get("num_beams", g.get("num_beams", 1)),
        "max_new_tokens": options.get("max_new_tokens", g["max_length"] - 1),
        "length_penalty": options.get("length_penalty", g.get("length_penalty", 1.0)),
        "early_stopping": options.get("early_stopping", g.get("early_stopping", False)),
        "no_repeat_ngram_size": options.get("no_repeat_ngram_size", 0),
        "repetition_penalty": options.get("repetition_penalty", 1.0),
        "renormalize_logits": options.get("renormalize_logits", g.get("renormalize_logits", False)),
        "bad_words_ids": options.get("bad_words_ids", g.get("bad_words_ids", [])),
        "forced_eos_token_id": options.get("forced_eos_token_id", g.get("forced_eos_token_id")),
        "eos_token_ids": options.get("eos_token_ids", [g["eos_token_id"]]),
    }
    assert len(s["eos_token_ids"]) <= 1, "one end token: at most num_beams of 2 * num_beams candidates end"
    return s


def process(s, rows, scores, step):
    """The built-in processors on log-probabilities [beams, vocab], in generate()'s order."""
    scores = scores.clone()
    for r, seq in enumerate(rows):
        if s["repetition_penalty"] != 1.0:
            for t in set(seq):
                v = scores[r, t]
                scores[r, t] = v * s["repetition_penalty"] if v < 0 else v / s["repetition_penalty"]
        n = s["no_repeat_ngram_size"]
        if n > 0 and len(seq) + 1 >= n:
            prefix = tuple(seq[len(seq) - n + 1:])
            for i in range(len(seq) - n + 1):
                if tuple(seq[i:i + n - 1]) == prefix:
                    scores[r, seq[i + n - 1]] = float("-inf")
        for bad in s["bad_words_ids"]:
            if len(bad) - 1 <= len(seq) and seq[len(seq) - len(bad) + 1:] == bad[:-1]:
                scores[r, bad[-1]] = float("-inf")
        if s["forced_eos_token_id"] is not None and step == s["max_new_tokens"] - 1:
            scores[r, :] = float("-inf")
            scores[r, s["forced_eos_token_id"]] = 0.0
    return scores


def beam_search(model, source, s, margins):
    k, lp = s["num_beams"], s["length_penalty"]
    memory = model.encode(source)
    rows = [[PAD] for _ in range(k)]
    beam_scores = torch.tensor([0.0] + [-1e9] * (k - 1), dtype=torch.float64)
    finished = []  # (score, tokens, reason)
    done = False

    def add(score, tokens, reason):
        worst = min(f[0] for f in finished) if finished else None
        if len(finished) >= k:
            margins.note(score, worst)
        if len(finished) < k or score > worst:
            finished.append((score, tokens, reason))
            if len(finished) > k:
                finished.remove(min(finished, key=lambda f: f[0]))

    for step in range(s["max_new_tokens"]):
        logits = model.logits(memory, rows)[:, -1, :]
        scores = process(s, rows, torch.log_softmax(logits, -1), step)
        if s["renormalize_logits"]:
            scores = torch.log_softmax(scores, -1)
        total = (scores + beam_scores[:, None]).view(-1)
        values, indices = torch.sort(total, descending=True)
        top = list(zip(values[:2 * k].tolist(), indices[:2 * k].tolist()))
        for a, b in zip(values[:2 * k + 1].tolist(), values[1:2 * k + 1].tolist()):
            margins.note(a, b)
        generated = len(rows[0]) - 1
        running = []
        for rank, (value, index) in enumerate(top):
            beam, token = divmod(index, VOCAB)
            if token in s["eos_token_ids"]:
                if rank < k:
                    add(value / (generated + 1) ** lp, rows[beam] + [token], "eos")
            else:
                running.append((value, beam, token))
            if len(running) == k:
                break
        assert len(running) == k
        if len(finished) >= k:
            if s["early_stopping"]:
                done = True
            else:
                best_possible = top[0][0] / (generated + 1) ** lp
                worst = min(f[0] for f in finished)
                if not (top[0][1] % VOCAB in s["eos_token_ids"] and worst == best_possible):
                    margins.note(worst, best_possible)  # else the same value on both sides, exactly
                done = worst >= best_possible
        rows = [rows[beam] + [token] for _, beam, token in running]
        beam_scores = torch.tensor([value for value, _, _ in running], dtype=torch.float64)
        if done:
            break
    if not done:
        for r, seq in enumerate(rows):
            add(beam_scores[r].item() / (len(seq) - 1) ** lp, seq, "length")
    ranked = sorted(finished, key=lambda f: f[0], reverse=True)
    if len(ranked) > 1:
        margins.note(ranked[0][0], ranked[1][0])
    return ranked[0]


# ---- the table ----------------------------------------------------------------------------------

SOURCES = [[24, 35, 2, 31, 16, EOS], [11, EOS], [25, 32, EOS], [26, 36, 7, 38, EOS], [1, 14, 28, 18, EOS],
           [26, 11, 5, EOS], [30, 9, 9, EOS], [1, EOS], [14, 11, 11, 19, EOS], [13, 36, 14, 12, 13, 26, EOS]]

# (name, generation configuration, options, sources by index)
CASES = [
    ("the folder's defaults", "opus", {}, [0, 3, 5, 8, 9]),
    ("short output with the forced end", "opus", {"max_new_tokens": 4}, [0, 3, 9]),
    ("length penalty 2", "opus", {"length_penalty": 2.0}, [1, 2, 6]),
    ("length penalty 0", "opus", {"length_penalty": 0.0}, [0, 1, 2]),
    ("negative length penalty", "opus", {"length_penalty": -1.0}, [3, 9]),
    ("early stopping", "opus", {"early_stopping": True}, [3, 6, 8]),
    ("two beams", "opus", {"num_beams": 2}, [0, 5, 6]),
    ("six beams", "opus", {"num_beams": 6, "max_new_tokens": 12}, [0, 3, 7]),
    ("bad words of one and two tokens", "opus", {"bad_words_ids": [[PAD], [5], [17, 27]]}, [0, 2, 5, 9]),
    ("no end token: every beam runs to the length", "opus", {"eos_token_ids": [], "max_new_tokens": 7}, [0, 4]),
    ("no repeated bigrams and a repetition penalty", "opus",
     {"no_repeat_ngram_size": 2, "repetition_penalty": 1.3, "max_new_tokens": 12}, [0, 4, 6, 7]),
    ("without the published processors", "plain", {}, [1, 2, 5, 7]),
    ("without processors, a shorter length", "plain", {"max_new_tokens": 10}, [0, 3, 5, 6]),
    ("without processors, length penalty 1.5", "plain", {"max_new_tokens": 6, "length_penalty": 1.5}, [0, 5, 8]),
    ("without processors, early stopping", "plain", {"early_stopping": True}, [5, 6, 9]),
    ("without processors, three beams and length penalty 0.5", "plain", {"length_penalty": 0.5, "num_beams": 3},
     [0, 1, 6]),
]


def main():
    model = Marian(weights())
    logit_source, logit_decoder = SOURCES[2], [PAD, 7, 19, 3, 30, 12]
    with torch.no_grad():
        logits = model.logits(model.encode(logit_source), [logit_decoder])[0]
    cases = []
    for name, generation, options, picks in CASES:
        margins = Margins()
        s = settings(generation, options)
        results = []
        with torch.no_grad():
            for i in picks:
                score, tokens, reason = beam_search(model, SOURCES[i], s, margins)
                results.append({"sequence": tokens, "score": score, "finish": reason})
        assert margins.smallest > MARGIN, "%s: a decision within %.2g" % (name, margins.smallest)
        cases.append({"name": name, "generation_config": generation, "options": options,
                      "sources": [SOURCES[i] for i in picks], "results": results})
        print("%-48s margin %.3g  %s" % (name, margins.smallest,
                                         " ".join("%s/%d" % (r["finish"], len(r["sequence"]) - 1) for r in results)))
    table = {
        "generator": "tools/make_marian_beam_reference.py",
        "folder": {"config.json": CONFIG, "generation_configs": GENERATION,
                   "tensors": [{"name": n, "shape": sh, "scale": sc, "mean": mu} for n, sh, sc, mu in tensors()]},
        "logits": {"source": logit_source, "decoder": logit_decoder,
                   "values": [float("%.8g" % v) for v in logits.ravel().tolist()]},
        "cases": cases,
    }
    vl.write_table(table, OUT)
    print("wrote", os.path.normpath(OUT))


if __name__ == "__main__":
    main()
