#!/usr/bin/env python3
"""Reference table for the Qwen3.5 tests, and the Python side of the Qwen3.5 benchmark.

  /usr/bin/python3 tools/make_qwen3_5_reference.py tables
      Writes platform/transformers/tests/data/qwen3_5/reference.json:
      - "folder": the tiny random Qwen3.5 model the tests write (config.json,
        preprocessor_config.json, generation_config.json, the chat template, and every tensor's
        name, shape, scale and mean; values come from the generator of
        tools/make_qwen3_vl_reference.py, seeded by the name);
      - "logits": the tiny model's prompt with one image, its pixel values and positions, and the
        logits at every position from a forward pass written here in torch (float64) from the
        published model definition: the Qwen3-VL vision encoder without deepstack features, and
        the hybrid decoder (gated delta-rule linear attention in chunks of 64 positions, gated full
        attention with partial interleaved multimodal rotary positions, zero-centred RMS norms).
        The token-by-token recurrence is computed too and must agree.
  /usr/bin/python3 tools/make_qwen3_5_reference.py bench --threads 8 --dtype float32
      Times the vision encoder with Qwen3.5-0.8B's shapes and random weights on one 1120x1120
      image; prints one JSON line {"vision_seconds": ..., "patches": ...}.

Needs Debian's python3-torch, python3-numpy and python3-pil. The tests read the committed
table and need none of them.
"""
import importlib.util
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "platform", "transformers", "tests", "data", "qwen3_5", "reference.json")

# The vision encoder, the image processor, the value generator and the test image are those of
# Qwen3-VL, whose published definitions Qwen3.5 reuses.
_spec = importlib.util.spec_from_file_location("qwen3_vl_reference", os.path.join(HERE, "make_qwen3_vl_reference.py"))
vl = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(vl)


# ---- the decoder --------------------------------------------------------------------------------


def norm_1p(x, w, eps):
    """The zero-centred RMS norm: scales by (1 + weight)."""
    return x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps) * (1.0 + w)


def l2norm(x):
    return x * torch.rsqrt((x * x).sum(-1, keepdim=True) + 1e-6)


def rope_index(ids, grids, cfg):
    """Positions [3, L] of one prompt, as the published get_rope_index: token types group the
    prompt into text runs and image runs."""
    m = cfg["vision_config"]["spatial_merge_size"]
    image = cfg["image_token_id"]
    parts, current, i, n = [], 0, 0, 0
    while i < len(ids):
        j = i
        kind = ids[i] == image
        while j < len(ids) and (ids[j] == image) == kind:
            j += 1
        if not kind:
            parts.append(torch.arange(j - i).view(1, -1).expand(3, -1) + current)
            current += j - i
        else:
            t, h, w = grids[n]
            n += 1
            gt, gh, gw = t, h // m, w // m
            tt, hh, ww = torch.meshgrid(torch.arange(gt), torch.arange(gh) + current, torch.arange(gw) + current,
                                        indexing="ij")
            pos = torch.stack([tt, hh, ww]).reshape(3, -1)
            pos[0] += current
            parts.append(pos)
            current += max(h, w) // m
        i = j
    return torch.cat(parts, dim=1)


def text_rotary(tc, positions):
    """cos, sin [L, rotary_dim] with the interleaved multimodal layout over the rotated part."""
    rope = tc["rope_parameters"]
    dim = int(tc["head_dim"] * rope["partial_rotary_factor"])
    inv_freq = 1.0 / (rope["rope_theta"] ** (torch.arange(0, dim, 2, dtype=torch.float) / dim))
    section = rope["mrope_section"]
    freqs = positions[:, :, None].float() * inv_freq[None, None, :]  # [3, L, dim/2]
    freqs_t = freqs[0].clone()
    for axis, offset in ((1, 1), (2, 2)):
        idx = slice(offset, section[axis] * 3, 3)
        freqs_t[..., idx] = freqs[axis, ..., idx]
    emb = torch.cat((freqs_t, freqs_t), dim=-1)
    return emb.cos(), emb.sin()


def rotate(x, cos, sin):
    r = cos.shape[-1]
    head, rest = x[..., :r], x[..., r:]
    return torch.cat([head * cos + vl.rotate_half(head) * sin, rest], dim=-1)


def recurrent_delta(q, k, v, g, beta, state=None):
    """q, k [L, H, dk] (normalised, repeated to the value heads), v [L, H, dv], g, beta [L, H]."""
    L, H, dk = k.shape
    dv = v.shape[-1]
    q = q / dk ** 0.5
    S = torch.zeros(H, dk, dv, dtype=v.dtype) if state is None else state.clone()
    out = torch.zeros(L, H, dv, dtype=v.dtype)
    for t in range(L):
        S = S * g[t].exp()[:, None, None]
        kv_mem = (S * k[t][:, :, None]).sum(-2)
        delta = (v[t] - kv_mem) * beta[t][:, None]
        S = S + k[t][:, :, None] * delta[:, None, :]
        out[t] = (S * q[t][:, :, None]).sum(-2)
    return out, S


def chunked_delta(q, k, v, g, beta, chunk=64):
    """The published chunked form, for the same inputs as recurrent_delta."""
    L, H, dk = k.shape
    dv = v.shape[-1]
    q = q / dk ** 0.5
    pad = (chunk - L % chunk) % chunk
    q, k, v = (F.pad(x.transpose(0, 1), (0, 0, 0, pad)) for x in (q, k, v))  # [H, T, d]
    beta, g = (F.pad(x.transpose(0, 1), (0, pad)) for x in (beta, g))
    n = (L + pad) // chunk
    vb = (v * beta[..., None]).reshape(H, n, chunk, dv)
    kb = (k * beta[..., None]).reshape(H, n, chunk, dk)
    q, k = q.reshape(H, n, chunk, dk), k.reshape(H, n, chunk, dk)
    cum = g.reshape(H, n, chunk).cumsum(-1)
    upper = torch.ones(chunk, chunk, dtype=torch.bool).triu(1)
    decay = (cum[..., :, None] - cum[..., None, :]).masked_fill(upper, float("-inf")).exp()
    system = (kb @ k.transpose(-1, -2)) * decay
    u = torch.linalg.solve_triangular(system, vb, upper=False, unitriangular=True)
    w = torch.linalg.solve_triangular(system, kb * cum.exp()[..., None], upper=False, unitriangular=True)
    inner = (q @ k.transpose(-1, -2)) * decay
    S = torch.zeros(H, dk, dv, dtype=v.dtype)
    out = torch.zeros(H, n, chunk, dv, dtype=v.dtype)
    for i in range(n):
        fresh = u[:, i] - w[:, i] @ S
        out[:, i] = (q[:, i] * cum[:, i].exp()[..., None]) @ S + inner[:, i] @ fresh
        S = S * cum[:, i, -1].exp()[:, None, None] + (k[:, i] * (cum[:, i, -1:] - cum[:, i]).exp()[..., None]
                                                     ).transpose(-1, -2) @ fresh
    return out.reshape(H, -1, dv)[:, :L].transpose(0, 1), S


def linear_attention(W, p, tc, h, check):
    L = h.shape[0]
    nk, nv = tc["linear_num_key_heads"], tc["linear_num_value_heads"]
    dk, dv = tc["linear_key_head_dim"], tc["linear_value_head_dim"]
    kernel = tc["linear_conv_kernel_dim"]
    mixed = h @ W[p + "in_proj_qkv.weight"].t()  # [L, conv]
    z = h @ W[p + "in_proj_z.weight"].t()
    b = h @ W[p + "in_proj_b.weight"].t()
    a = h @ W[p + "in_proj_a.weight"].t()
    conv = W[p + "conv1d.weight"]  # [C, 1, K]
    x = F.conv1d(mixed.t()[None], conv, None, padding=kernel - 1, groups=conv.shape[0])[0, :, :L]
    x = F.silu(x).t()
    q = x[:, :nk * dk].reshape(L, nk, dk)
    k = x[:, nk * dk:2 * nk * dk].reshape(L, nk, dk)
    v = x[:, 2 * nk * dk:].reshape(L, nv, dv)
    beta = b.sigmoid()
    g = -W[p + "A_log"].exp() * F.softplus(a + W[p + "dt_bias"])
    q, k = l2norm(q), l2norm(k)
    q, k = q.repeat_interleave(nv // nk, dim=1), k.repeat_interleave(nv // nk, dim=1)
    # A prompt runs the chunked form, as the published forward pass does without a cache; the
    # recurrence must agree with it.
    out, state = chunked_delta(q, k, v, g, beta)
    step_out, step_state = recurrent_delta(q, k, v, g, beta)
    check.append(max((out - step_out).abs().max().item(), (state - step_state).abs().max().item()))
    eps = tc["rms_norm_eps"]
    out = out * torch.rsqrt(out.pow(2).mean(-1, keepdim=True) + eps) * W[p + "norm.weight"]
    out = out * F.silu(z.reshape(L, nv, dv))
    return out.reshape(L, -1) @ W[p + "out_proj.weight"].t()


def full_attention(W, p, tc, h, cos, sin):
    L = h.shape[0]
    heads, kv, dim, eps = tc["num_attention_heads"], tc["num_key_value_heads"], tc["head_dim"], tc["rms_norm_eps"]
    q, gate = torch.chunk((h @ W[p + "q_proj.weight"].t()).view(L, heads, 2 * dim), 2, dim=-1)
    gate = gate.reshape(L, -1)
    q = norm_1p(q, W[p + "q_norm.weight"], eps)
    k = norm_1p((h @ W[p + "k_proj.weight"].t()).view(L, kv, dim), W[p + "k_norm.weight"], eps)
    v = (h @ W[p + "v_proj.weight"].t()).view(L, kv, dim)
    q, k = rotate(q, cos[:, None], sin[:, None]), rotate(k, cos[:, None], sin[:, None])
    k, v = k.repeat_interleave(heads // kv, dim=1), v.repeat_interleave(heads // kv, dim=1)
    causal = torch.full((L, L), float("-inf")).triu(1)
    scores = (q.transpose(0, 1) @ k.transpose(0, 1).transpose(1, 2)) * dim ** -0.5 + causal
    attn = (torch.softmax(scores, dim=-1) @ v.transpose(0, 1)).transpose(0, 1).reshape(L, -1)
    return (attn * torch.sigmoid(gate)) @ W[p + "o_proj.weight"].t()


def model_logits(W, cfg, ids, pixel_values, grid, check):
    tc, vc = cfg["text_config"], cfg["vision_config"]
    merged, deepstack = vl.vision_forward(W, vc, pixel_values, grid)
    assert not deepstack
    ids_t = torch.tensor(ids)
    lm = "model.language_model."
    x = W[lm + "embed_tokens.weight"][ids_t].clone()
    x[ids_t == cfg["image_token_id"]] = merged
    cos, sin = text_rotary(tc, rope_index(ids, [grid], cfg))
    eps = tc["rms_norm_eps"]
    for i, kind in enumerate(tc["layer_types"]):
        p = lm + "layers.%d." % i
        h = norm_1p(x, W[p + "input_layernorm.weight"], eps)
        if kind == "linear_attention":
            x = x + linear_attention(W, p + "linear_attn.", tc, h, check)
        else:
            x = x + full_attention(W, p + "self_attn.", tc, h, cos, sin)
        h = norm_1p(x, W[p + "post_attention_layernorm.weight"], eps)
        act = F.silu(h @ W[p + "mlp.gate_proj.weight"].t()) * (h @ W[p + "mlp.up_proj.weight"].t())
        x = x + act @ W[p + "mlp.down_proj.weight"].t()
    x = norm_1p(x, W[lm + "norm.weight"], eps)
    head = W[lm + "embed_tokens.weight"] if cfg["tie_word_embeddings"] else W["lm_head.weight"]
    return x @ head.t()


# ---- the tiny model -----------------------------------------------------------------------------

IM_START, IM_END = vl.IM_START, vl.IM_END
VISION_START, VISION_END, IMAGE_PAD, VIDEO_PAD = vl.VISION_START, vl.VISION_END, vl.IMAGE_PAD, vl.VIDEO_PAD

TINY_CONFIG = {
    "architectures": ["Qwen3_5ForConditionalGeneration"],
    "model_type": "qwen3_5",
    "image_token_id": IMAGE_PAD,
    "video_token_id": VIDEO_PAD,
    "vision_start_token_id": VISION_START,
    "vision_end_token_id": VISION_END,
    "tie_word_embeddings": False,
    "text_config": {
        "model_type": "qwen3_5_text", "vocab_size": 280, "hidden_size": 64, "intermediate_size": 96,
        "num_hidden_layers": 4,
        "layer_types": ["linear_attention", "linear_attention", "full_attention", "linear_attention"],
        "full_attention_interval": 3,
        "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 32, "attn_output_gate": True,
        "linear_num_key_heads": 2, "linear_num_value_heads": 4, "linear_key_head_dim": 8,
        "linear_value_head_dim": 12, "linear_conv_kernel_dim": 4, "mamba_ssm_dtype": "float32",
        "hidden_act": "silu", "max_position_embeddings": 4096, "rms_norm_eps": 1e-6,
        "rope_parameters": {"rope_type": "default", "rope_theta": 1000000.0, "partial_rotary_factor": 0.5,
                            "mrope_section": [4, 2, 2], "mrope_interleaved": True},
        "attention_bias": False, "bos_token_id": 264, "eos_token_id": IM_END, "tie_word_embeddings": False,
        "mtp_num_hidden_layers": 1, "mtp_use_dedicated_embeddings": False,
    },
    "vision_config": {
        "model_type": "qwen3_5", "depth": 2, "hidden_size": 32, "intermediate_size": 64, "num_heads": 2,
        "in_channels": 3, "patch_size": 4, "temporal_patch_size": 2, "spatial_merge_size": 2,
        "out_hidden_size": 64, "num_position_embeddings": 16, "deepstack_visual_indexes": [],
        "hidden_act": "gelu_pytorch_tanh",
    },
}

TINY_PREPROCESSOR = vl.TINY_PREPROCESSOR
# The request's text: long enough that the prompt crosses the delta rule's 64-position chunks.
PROMPT = "OCR: read each line of a scan, keep its layout, copy an equation as LaTeX, and mark an unclear sign as [?]."


def tiny_tensors(cfg):
    """(name, shape, scale, mean) of every tensor of the tiny model."""
    tc, vc = cfg["text_config"], cfg["vision_config"]
    H, I, V = tc["hidden_size"], tc["intermediate_size"], tc["vocab_size"]
    d = tc["head_dim"]
    q, kv = tc["num_attention_heads"] * d, tc["num_key_value_heads"] * d
    nk, nv = tc["linear_num_key_heads"], tc["linear_num_value_heads"]
    key, value = nk * tc["linear_key_head_dim"], nv * tc["linear_value_head_dim"]
    lm = "model.language_model."
    out = [(lm + "embed_tokens.weight", [V, H], 0.5, 0.0)]
    for i, kind in enumerate(tc["layer_types"]):
        p = lm + "layers.%d." % i
        out += [(p + "input_layernorm.weight", [H], 0.2, 0.0), (p + "post_attention_layernorm.weight", [H], 0.2, 0.0)]
        if kind == "full_attention":
            a = p + "self_attn."
            out += [(a + "q_norm.weight", [d], 0.2, 0.0), (a + "k_norm.weight", [d], 0.2, 0.0),
                    (a + "q_proj.weight", [2 * q, H], 0.25, 0.0), (a + "k_proj.weight", [kv, H], 0.25, 0.0),
                    (a + "v_proj.weight", [kv, H], 0.25, 0.0), (a + "o_proj.weight", [H, q], 0.25, 0.0)]
        else:
            a = p + "linear_attn."
            out += [(a + "in_proj_qkv.weight", [2 * key + value, H], 0.25, 0.0),
                    (a + "in_proj_z.weight", [value, H], 0.25, 0.0), (a + "in_proj_b.weight", [nv, H], 0.25, 0.0),
                    (a + "in_proj_a.weight", [nv, H], 0.2, 0.0),
                    (a + "conv1d.weight", [2 * key + value, 1, tc["linear_conv_kernel_dim"]], 0.5, 0.0),
                    (a + "dt_bias", [nv], 0.5, 1.0), (a + "A_log", [nv], 0.5, -1.0),
                    (a + "norm.weight", [tc["linear_value_head_dim"]], 0.2, 1.0),
                    (a + "out_proj.weight", [H, value], 0.25, 0.0)]
        out += [(p + "mlp.gate_proj.weight", [I, H], 0.25, 0.0), (p + "mlp.up_proj.weight", [I, H], 0.25, 0.0),
                (p + "mlp.down_proj.weight", [H, I], 0.25, 0.0)]
    out.append((lm + "norm.weight", [H], 0.2, 0.0))
    out.append(("lm_head.weight", [V, H], 0.25, 0.0))
    # The multi-token prediction head, which the class ignores.
    out.append(("mtp.fc.weight", [H, 2 * H], 0.4, 0.0))
    vision_cfg = dict(cfg, text_config=tc)
    out += [t for t in vl.tiny_tensors(vision_cfg) if t[0].startswith("model.visual.")]
    return out


def tiny_weights(cfg):
    W = {}
    for name, shape, scale, mean in tiny_tensors(cfg):
        W[name] = torch.from_numpy(vl.values(name, int(np.prod(shape)), scale, mean).reshape(shape))
    return W


def tables():
    cfg = TINY_CONFIG
    pre = dict(TINY_PREPROCESSOR, min_pixels=TINY_PREPROCESSOR["size"]["shortest_edge"],
               max_pixels=TINY_PREPROCESSOR["size"]["longest_edge"])
    image_w, image_h = 30, 21
    pixels, grid, _ = vl.process(vl.pattern_image(image_w, image_h), pre)
    pads = grid[0] * grid[1] * grid[2] // (pre["merge_size"] ** 2)
    text = lambda s: list(s.encode("ascii"))
    ids = ([IM_START] + text("user\n") + [VISION_START] + [IMAGE_PAD] * pads + [VISION_END] + text(PROMPT) +
           [IM_END] + text("\n") + [IM_START] + text("assistant\n"))
    # Computed in float64, so that the table carries the model's values and not float32 rounding.
    W = {name: t.double() for name, t in tiny_weights(cfg).items()}
    check = []
    with torch.no_grad():
        logits = model_logits(W, cfg, ids, torch.from_numpy(pixels).double(), grid, check)
    assert len(ids) > 64, len(ids)
    assert max(check) < 1e-5, check
    folder = {
        "config.json": cfg,
        "preprocessor_config.json": TINY_PREPROCESSOR,
        "generation_config.json": {"bos_token_id": 264, "eos_token_id": [IM_END, 264], "pad_token_id": 264,
                                   "do_sample": True, "temperature": 0.7, "top_k": 20, "top_p": 0.8},
        "chat_template": vl.TINY_CHAT_TEMPLATE,
        "tensors": [{"name": n, "shape": s, "scale": sc, "mean": mu} for n, s, sc, mu in tiny_tensors(cfg)],
    }
    out = {
        "generator": "tools/make_qwen3_5_reference.py",
        "folder": folder,
        "logits": {
            "prompt": PROMPT,
            "image": {"width": image_w, "height": image_h},
            "grid": list(grid),
            "pixel_values": [float(v) for v in pixels.ravel()],
            "input_ids": ids,
            "positions": rope_index(ids, [grid], cfg).tolist(),
            "vocab": cfg["text_config"]["vocab_size"],
            "values": [float("%.8g" % v) for v in logits.ravel().tolist()],
        },
    }
    vl.write_table(out, OUT)
    print("wrote", os.path.normpath(OUT), "chunked vs recurrent:", max(check))


# ---- benchmark ----------------------------------------------------------------------------------

# Qwen3.5-0.8B (its published config.json).
BENCH_CONFIG = {
    "image_token_id": 248056, "vision_start_token_id": 248053, "tie_word_embeddings": True,
    "text_config": {
        "vocab_size": 248320, "hidden_size": 1024, "intermediate_size": 3584, "num_hidden_layers": 24,
        "layer_types": ["linear_attention", "linear_attention", "linear_attention", "full_attention"] * 6,
        "num_attention_heads": 8, "num_key_value_heads": 2, "head_dim": 256,
        "linear_num_key_heads": 16, "linear_num_value_heads": 16, "linear_key_head_dim": 128,
        "linear_value_head_dim": 128, "linear_conv_kernel_dim": 4, "rms_norm_eps": 1e-6,
        "rope_parameters": {"rope_theta": 10000000, "partial_rotary_factor": 0.25, "mrope_section": [11, 11, 10]},
    },
    "vision_config": {"depth": 12, "hidden_size": 768, "intermediate_size": 3072, "num_heads": 12, "in_channels": 3,
                      "patch_size": 16, "temporal_patch_size": 2, "spatial_merge_size": 2, "out_hidden_size": 1024,
                      "num_position_embeddings": 2304, "deepstack_visual_indexes": [],
                      "hidden_act": "gelu_pytorch_tanh"},
}


def bench(threads, dtype):
    kind = vl.bench_dtype(threads, dtype)
    cfg = BENCH_CONFIG
    W = {}
    for name, shape, _, mean in vl.tiny_tensors(dict(cfg, text_config=dict(cfg["text_config"], head_dim=256))):
        if name.startswith("model.visual."):
            W[name] = vl.bench_tensor(kind, shape, mean)
    vl.time_vision(vl.vision_forward, W, cfg["vision_config"], (1, 70, 70), 3 * 2 * 16 * 16, kind, threads, dtype,
                   key="vision_seconds")


def main():
    vl.run(__doc__, tables, bench)


if __name__ == "__main__":
    sys.exit(main())
