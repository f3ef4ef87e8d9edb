#!/usr/bin/env python3
"""Reference tables for the Qwen3-VL tests, and the Python side of the Qwen3-VL benchmark.

  /usr/bin/python3 tools/make_qwen3_vl_reference.py tables
      Writes platform/transformers/tests/data/qwen3_vl/reference.json:
      - "folder": the tiny random Qwen3-VL model the tests write (config.json,
        preprocessor_config.json, generation_config.json, the chat template, and every tensor's
        name, shape, scale and mean; values come from the generator below, seeded by the name);
      - "processor": for a table of image sizes, the resized size, the patch grid and a sample of
        the pixel values (with sums over all of them) of the published image processor path:
        PIL resize with the configured filter, rescale in float64 stored as float32,
        normalisation in float32, and the patch layout of the published processor;
      - "logits": the tiny model's prompt with one image, its pixel values, and the logits at
        every position from a forward pass written here in torch float32 from the published
        model definition (vision encoder with interpolated positions and 2-D rotary positions,
        patch mergers, deepstack features, interleaved multimodal rotary positions, decoder).
  /usr/bin/python3 tools/make_qwen3_vl_reference.py bench --threads 8 --dtype float32
      Times the same vision encoder with Qwen3-VL-2B's shapes and random weights on one
      1120x1120 image; prints one JSON line {"seconds": ..., "patches": ...}.

Needs Debian's python3-torch, python3-numpy and python3-pil. The tests read the committed
tables and need none of them.
"""
import argparse
import json
import math
import os
import sys
import time

import numpy as np
import torch
from PIL import Image

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "platform", "transformers", "tests", "data",
                   "qwen3_vl", "reference.json")
MASK = (1 << 64) - 1

# ---- deterministic values shared with the C++ fixture -----------------------------------------


def fnv1a(text):
    h = 0xCBF29CE484222325
    for b in text.encode("utf-8"):
        h = ((h ^ b) * 0x100000001B3) & MASK
    return h


def values(name, count, scale, mean):
    """Uniform values in [mean - scale, mean + scale): splitmix64 seeded by the name's FNV-1a."""
    state = fnv1a(name)
    out = np.empty(count, dtype=np.float32)
    for i in range(count):
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        z ^= z >> 31
        u = (z >> 11) * 2.0 ** -53
        out[i] = (2.0 * u - 1.0) * scale + mean
    return out


def pattern_image(width, height):
    """The test image: value (x*7 + y*13 + c*85 + ((x//5) ^ (y//3))*11) mod 256 at (x, y, c)."""
    x = np.arange(width, dtype=np.int64)[None, :, None]
    y = np.arange(height, dtype=np.int64)[:, None, None]
    c = np.arange(3, dtype=np.int64)[None, None, :]
    v = (x * 7 + y * 13 + c * 85 + ((x // 5) ^ (y // 3)) * 11) % 256
    return v.astype(np.uint8)


# ---- the image processor ------------------------------------------------------------------------


def smart_resize(height, width, factor, min_pixels, max_pixels):
    if max(height, width) / min(height, width) > 200:
        raise ValueError("aspect ratio")
    h_bar = round(height / factor) * factor
    w_bar = round(width / factor) * factor
    if h_bar * w_bar > max_pixels:
        beta = math.sqrt((height * width) / max_pixels)
        h_bar = max(factor, math.floor(height / beta / factor) * factor)
        w_bar = max(factor, math.floor(width / beta / factor) * factor)
    elif h_bar * w_bar < min_pixels:
        beta = math.sqrt(min_pixels / (height * width))
        h_bar = math.ceil(height * beta / factor) * factor
        w_bar = math.ceil(width * beta / factor) * factor
    return h_bar, w_bar


def process(image, cfg):
    """Pixel values [patches, C*T*P*P] float32 and the grid (t, h, w) of one uint8 HxWx3 image."""
    p, m, tp = cfg["patch_size"], cfg["merge_size"], cfg["temporal_patch_size"]
    height, width = image.shape[:2]
    rh, rw = smart_resize(height, width, p * m, cfg["min_pixels"], cfg["max_pixels"])
    resized = np.array(Image.fromarray(image).resize((rw, rh), resample=cfg.get("resample", 3)))
    x = (resized.astype(np.float64) * cfg.get("rescale_factor", 1 / 255)).astype(np.float32)
    mean = np.array(cfg["image_mean"], dtype=np.float32)
    std = np.array(cfg["image_std"], dtype=np.float32)
    x = ((x.T - mean[:, None, None]) / std[:, None, None]).T  # the published (image.T - mean) / std
    frames = np.stack([x.transpose(2, 0, 1)] * tp)  # one frame repeated to the temporal patch
    gh, gw = rh // p, rw // p
    patches = frames.reshape(1, tp, 3, gh // m, m, p, gw // m, m, p).transpose(0, 3, 6, 4, 7, 2, 1, 5, 8)
    return np.ascontiguousarray(patches.reshape(gh * gw, 3 * tp * p * p)), (1, gh, gw), (rh, rw)


# ---- the model ----------------------------------------------------------------------------------


def layer_norm(x, w, b):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), w, b, 1e-6)


def rms_norm(x, w, eps):
    variance = x.pow(2).mean(-1, keepdim=True)
    return w * (x * torch.rsqrt(variance + eps))


def rotate_half(x):
    x1 = x[..., : x.shape[-1] // 2]
    x2 = x[..., x.shape[-1] // 2:]
    return torch.cat((-x2, x1), dim=-1)


def linear(x, W, name):
    y = x @ W[name + ".weight"].t()
    if name + ".bias" in W:
        y = y + W[name + ".bias"]
    return y


def vision_forward(W, vc, pixel_values, grid):
    """Merged features and deepstack features of one image, as the published vision model."""
    t, h, w = grid
    hidden, heads, m = vc["hidden_size"], vc["num_heads"], vc["spatial_merge_size"]
    conv = W["model.visual.patch_embed.proj.weight"]
    x = pixel_values.view(-1, vc["in_channels"], vc["temporal_patch_size"], vc["patch_size"], vc["patch_size"])
    x = torch.nn.functional.conv3d(x, conv, W["model.visual.patch_embed.proj.bias"], stride=conv.shape[2:])
    x = x.view(-1, hidden)

    # Learned positions, bilinearly interpolated from the square grid.
    side = int(vc["num_position_embeddings"] ** 0.5)
    h_idxs = torch.linspace(0, side - 1, h)
    w_idxs = torch.linspace(0, side - 1, w)
    h_floor, w_floor = h_idxs.int(), w_idxs.int()
    h_ceil = (h_idxs.int() + 1).clip(max=side - 1)
    w_ceil = (w_idxs.int() + 1).clip(max=side - 1)
    dh, dw = h_idxs - h_floor, w_idxs - w_floor
    indices = [(h_floor[None].T * side + w_floor[None]).flatten(), (h_floor[None].T * side + w_ceil[None]).flatten(),
               (h_ceil[None].T * side + w_floor[None]).flatten(), (h_ceil[None].T * side + w_ceil[None]).flatten()]
    weights = [((1 - dh)[None].T * (1 - dw)[None]).flatten(), ((1 - dh)[None].T * dw[None]).flatten(),
               (dh[None].T * (1 - dw)[None]).flatten(), (dh[None].T * dw[None]).flatten()]
    table = W["model.visual.pos_embed.weight"]
    pos = [table[indices[i].long()] * weights[i][:, None] for i in range(4)]
    pos = pos[0] + pos[1] + pos[2] + pos[3]
    pos = pos.repeat(t, 1).view(t, h // m, m, w // m, m, -1).permute(0, 1, 3, 2, 4, 5).flatten(0, 4)
    x = x + pos.to(x.dtype)

    # 2-D rotary positions: row frequencies, then column frequencies.
    head_dim = hidden // heads
    dim = head_dim // 2
    inv_freq = 1.0 / (10000.0 ** (torch.arange(0, dim, 2, dtype=torch.float) / dim))
    freq_table = torch.outer(torch.arange(max(h, w), dtype=torch.float), inv_freq)
    rows = (torch.arange(h // m)[:, None, None, None] * m + torch.arange(m)[None, None, :, None]).expand(h // m, w // m, m, m)
    cols = (torch.arange(w // m)[None, :, None, None] * m + torch.arange(m)[None, None, None, :]).expand(h // m, w // m, m, m)
    coords = torch.stack((rows.reshape(-1), cols.reshape(-1)), dim=-1).repeat(t, 1)
    rot = freq_table[coords].flatten(1)
    emb = torch.cat((rot, rot), dim=-1)
    cos, sin = emb.cos().unsqueeze(-2).to(x.dtype), emb.sin().unsqueeze(-2).to(x.dtype)

    def merger(prefix, x, after_join):
        joined = hidden * m * m
        x = layer_norm(x.view(-1, joined) if after_join else x, W[prefix + "norm.weight"], W[prefix + "norm.bias"])
        x = x.view(-1, joined)
        return linear(torch.nn.functional.gelu(linear(x, W, prefix + "linear_fc1")), W, prefix + "linear_fc2")

    deepstack = []
    n = x.shape[0]
    for i in range(vc["depth"]):
        p = "model.visual.blocks.%d." % i
        hs = layer_norm(x, W[p + "norm1.weight"], W[p + "norm1.bias"])
        q, k, v = linear(hs, W, p + "attn.qkv").reshape(n, 3, heads, -1).permute(1, 0, 2, 3).unbind(0)
        q = q * cos + rotate_half(q) * sin
        k = k * cos + rotate_half(k) * sin
        q, k, v = q.transpose(0, 1), k.transpose(0, 1), v.transpose(0, 1)
        attn = torch.softmax((q @ k.transpose(1, 2)) * head_dim ** -0.5, dim=-1) @ v
        x = x + linear(attn.transpose(0, 1).reshape(n, -1), W, p + "attn.proj")
        hs = layer_norm(x, W[p + "norm2.weight"], W[p + "norm2.bias"])
        act = torch.nn.functional.gelu(linear(hs, W, p + "mlp.linear_fc1"),
                                       approximate="tanh" if vc["hidden_act"] == "gelu_pytorch_tanh" else "none")
        x = x + linear(act, W, p + "mlp.linear_fc2")
        if i in vc["deepstack_visual_indexes"]:
            j = vc["deepstack_visual_indexes"].index(i)
            deepstack.append(merger("model.visual.deepstack_merger_list.%d." % j, x, True))
    return merger("model.visual.merger.", x, False), deepstack


def rope_index(ids, grids, cfg):
    """Positions [3, L] of one unpadded prompt, as the published get_rope_index."""
    m = cfg["vision_config"]["spatial_merge_size"]
    image, start = cfg["image_token_id"], cfg["vision_start_token_id"]
    tokens = list(ids)
    starts = [i for i, t in enumerate(tokens[:-1]) if t == start]
    image_nums = sum(1 for i in starts if tokens[i + 1] == image)
    parts, st = [], 0
    for index in range(image_nums):
        ed = tokens.index(image, st)
        t, h, w = grids[index]
        gt, gh, gw = t, h // m, w // m
        text_len = ed - st
        st_idx = parts[-1].max() + 1 if parts else 0
        parts.append(torch.arange(text_len).view(1, -1).expand(3, -1) + st_idx)
        t_index = torch.arange(gt).view(-1, 1).expand(-1, gh * gw).flatten()
        h_index = torch.arange(gh).view(1, -1, 1).expand(gt, -1, gw).flatten()
        w_index = torch.arange(gw).view(1, 1, -1).expand(gt, gh, -1).flatten()
        parts.append(torch.stack([t_index, h_index, w_index]) + text_len + st_idx)
        st = ed + gt * gh * gw
    if st < len(tokens):
        st_idx = parts[-1].max() + 1 if parts else 0
        parts.append(torch.arange(len(tokens) - st).view(1, -1).expand(3, -1) + st_idx)
    return torch.cat(parts, dim=1).reshape(3, -1)


def text_rotary(tc, positions):
    """cos, sin [L, head_dim] with the interleaved multimodal layout."""
    dim = tc["head_dim"]
    inv_freq = 1.0 / (tc["rope_theta"] ** (torch.arange(0, dim, 2, dtype=torch.int64).float() / dim))
    section = tc["rope_scaling"]["mrope_section"]
    freqs = positions[:, None, :].float().transpose(1, 2) * inv_freq[None, None, :]  # [3, L, dim/2]
    freqs_t = freqs[0].clone()
    for axis, offset in ((1, 1), (2, 2)):
        idx = slice(offset, section[axis] * 3, 3)
        freqs_t[..., idx] = freqs[axis, ..., idx]
    emb = torch.cat((freqs_t, freqs_t), dim=-1)
    return emb.cos(), emb.sin()


def model_logits(W, cfg, ids, pixel_values, grid):
    tc, vc = cfg["text_config"], cfg["vision_config"]
    merged, deepstack = vision_forward(W, vc, pixel_values, grid)
    ids_t = torch.tensor(ids)
    mask = ids_t == cfg["image_token_id"]
    x = W["model.language_model.embed_tokens.weight"][ids_t].clone()
    x[mask] = merged
    cos, sin = text_rotary(tc, rope_index(ids, [grid], cfg))
    heads, kv, dim, eps = tc["num_attention_heads"], tc["num_key_value_heads"], tc["head_dim"], tc["rms_norm_eps"]
    L = len(ids)
    causal = torch.full((L, L), float("-inf")).triu(1)
    for i in range(tc["num_hidden_layers"]):
        p = "model.language_model.layers.%d." % i
        h = rms_norm(x, W[p + "input_layernorm.weight"], eps)
        q = rms_norm(linear(h, W, p + "self_attn.q_proj").view(L, heads, dim), W[p + "self_attn.q_norm.weight"], eps)
        k = rms_norm(linear(h, W, p + "self_attn.k_proj").view(L, kv, dim), W[p + "self_attn.k_norm.weight"], eps)
        v = linear(h, W, p + "self_attn.v_proj").view(L, kv, dim)
        q = q * cos[:, None, :] + rotate_half(q) * sin[:, None, :]
        k = k * cos[:, None, :] + rotate_half(k) * sin[:, None, :]
        k = k.repeat_interleave(heads // kv, dim=1)
        v = v.repeat_interleave(heads // kv, dim=1)
        scores = (q.transpose(0, 1) @ k.transpose(0, 1).transpose(1, 2)) * dim ** -0.5 + causal
        attn = (torch.softmax(scores, dim=-1) @ v.transpose(0, 1)).transpose(0, 1).reshape(L, -1)
        x = x + linear(attn, W, p + "self_attn.o_proj")
        h = rms_norm(x, W[p + "post_attention_layernorm.weight"], eps)
        act = torch.nn.functional.silu(linear(h, W, p + "mlp.gate_proj")) * linear(h, W, p + "mlp.up_proj")
        x = x + linear(act, W, p + "mlp.down_proj")
        if i < len(deepstack):
            x[mask] = x[mask] + deepstack[i]
    x = rms_norm(x, W["model.language_model.norm.weight"], eps)
    head = W["model.language_model.embed_tokens.weight"] if cfg["tie_word_embeddings"] else W["lm_head.weight"]
    return x @ head.t()


# ---- the tiny model -----------------------------------------------------------------------------

# Token ids of the tiny tokenizer (the byte-level test vocabulary with the chat markers, then the
# vision tokens): the C++ test checks them against the tokenizer it writes.
IM_START, IM_END = 265, 266
VISION_START, VISION_END, IMAGE_PAD, VIDEO_PAD = 269, 270, 271, 272

TINY_CONFIG = {
    "architectures": ["Qwen3VLForConditionalGeneration"],
    "model_type": "qwen3_vl",
    "image_token_id": IMAGE_PAD,
    "video_token_id": VIDEO_PAD,
    "vision_start_token_id": VISION_START,
    "vision_end_token_id": VISION_END,
    "tie_word_embeddings": False,
    "text_config": {
        "model_type": "qwen3_vl_text", "vocab_size": 280, "hidden_size": 64, "intermediate_size": 96,
        "num_hidden_layers": 3, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16,
        "hidden_act": "silu", "max_position_embeddings": 4096, "rms_norm_eps": 1e-6, "rope_theta": 1000000.0,
        "rope_scaling": {"rope_type": "default", "mrope_section": [4, 2, 2], "mrope_interleaved": True},
        "attention_bias": False, "bos_token_id": 264, "eos_token_id": IM_END, "tie_word_embeddings": False,
    },
    "vision_config": {
        "model_type": "qwen3_vl", "depth": 3, "hidden_size": 32, "intermediate_size": 64, "num_heads": 2,
        "in_channels": 3, "patch_size": 4, "temporal_patch_size": 2, "spatial_merge_size": 2,
        "out_hidden_size": 64, "num_position_embeddings": 16, "deepstack_visual_indexes": [0, 2],
        "hidden_act": "gelu_pytorch_tanh",
    },
}

TINY_PREPROCESSOR = {
    "size": {"shortest_edge": 256, "longest_edge": 2048},
    "patch_size": 4, "temporal_patch_size": 2, "merge_size": 2,
    "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5],
    "processor_class": "Qwen3VLProcessor", "image_processor_type": "Qwen2VLImageProcessorFast",
}

# The published template's handling of content lists, reduced to what the tests use.
TINY_CHAT_TEMPLATE = (
    "{%- set image_count = namespace(value=0) %}"
    "{%- macro render_content(content, do_vision_count) %}"
    "{%- if content is string %}{{- content }}"
    "{%- else %}{%- for item in content %}"
    "{%- if 'image' in item or 'image_url' in item or item.type == 'image' %}"
    "{%- if do_vision_count %}{%- set image_count.value = image_count.value + 1 %}{%- endif %}"
    "{%- if add_vision_id %}Picture {{ image_count.value }}: {% endif -%}"
    "<|vision_start|><|image_pad|><|vision_end|>"
    "{%- elif 'text' in item %}{{- item.text }}"
    "{%- else %}{{- raise_exception('Unexpected item type in content.') }}"
    "{%- endif %}{%- endfor %}{%- endif %}"
    "{%- endmacro %}"
    "{%- for message in messages %}"
    "{{- '<|im_start|>' + message.role + '\\n' + render_content(message.content, true) + '<|im_end|>\\n' }}"
    "{%- endfor %}"
    "{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}{%- endif %}"
)


def tiny_tensors(cfg):
    """(name, shape, scale, mean) of every tensor of the tiny model."""
    tc, vc = cfg["text_config"], cfg["vision_config"]
    out = []
    H, I, V = tc["hidden_size"], tc["intermediate_size"], tc["vocab_size"]
    q, kv, d = tc["num_attention_heads"] * tc["head_dim"], tc["num_key_value_heads"] * tc["head_dim"], tc["head_dim"]
    lm = "model.language_model."
    out.append((lm + "embed_tokens.weight", [V, H], 1.0, 0.0))
    for i in range(tc["num_hidden_layers"]):
        p = lm + "layers.%d." % i
        out += [(p + "input_layernorm.weight", [H], 0.2, 1.0), (p + "post_attention_layernorm.weight", [H], 0.2, 1.0),
                (p + "self_attn.q_norm.weight", [d], 0.2, 1.0), (p + "self_attn.k_norm.weight", [d], 0.2, 1.0),
                (p + "self_attn.q_proj.weight", [q, H], 0.4, 0.0), (p + "self_attn.k_proj.weight", [kv, H], 0.4, 0.0),
                (p + "self_attn.v_proj.weight", [kv, H], 0.4, 0.0), (p + "self_attn.o_proj.weight", [H, q], 0.4, 0.0),
                (p + "mlp.gate_proj.weight", [I, H], 0.4, 0.0), (p + "mlp.up_proj.weight", [I, H], 0.4, 0.0),
                (p + "mlp.down_proj.weight", [H, I], 0.4, 0.0)]
    out.append((lm + "norm.weight", [H], 0.2, 1.0))
    out.append(("lm_head.weight", [V, H], 1.0, 0.0))
    vh, vi, m = vc["hidden_size"], vc["intermediate_size"], vc["spatial_merge_size"]
    joined = vh * m * m
    v = "model.visual."
    out += [(v + "patch_embed.proj.weight",
             [vh, vc["in_channels"], vc["temporal_patch_size"], vc["patch_size"], vc["patch_size"]], 0.2, 0.0),
            (v + "patch_embed.proj.bias", [vh], 0.1, 0.0),
            (v + "pos_embed.weight", [vc["num_position_embeddings"], vh], 0.5, 0.0)]
    for i in range(vc["depth"]):
        p = v + "blocks.%d." % i
        out += [(p + "norm1.weight", [vh], 0.2, 1.0), (p + "norm1.bias", [vh], 0.1, 0.0),
                (p + "norm2.weight", [vh], 0.2, 1.0), (p + "norm2.bias", [vh], 0.1, 0.0),
                (p + "attn.qkv.weight", [3 * vh, vh], 0.4, 0.0), (p + "attn.qkv.bias", [3 * vh], 0.1, 0.0),
                (p + "attn.proj.weight", [vh, vh], 0.4, 0.0), (p + "attn.proj.bias", [vh], 0.1, 0.0),
                (p + "mlp.linear_fc1.weight", [vi, vh], 0.4, 0.0), (p + "mlp.linear_fc1.bias", [vi], 0.1, 0.0),
                (p + "mlp.linear_fc2.weight", [vh, vi], 0.4, 0.0), (p + "mlp.linear_fc2.bias", [vh], 0.1, 0.0)]

    def merger(p, norm):
        return [(p + "norm.weight", [norm], 0.2, 1.0), (p + "norm.bias", [norm], 0.1, 0.0),
                (p + "linear_fc1.weight", [joined, joined], 0.2, 0.0), (p + "linear_fc1.bias", [joined], 0.1, 0.0),
                (p + "linear_fc2.weight", [tc["hidden_size"], joined], 0.2, 0.0),
                (p + "linear_fc2.bias", [tc["hidden_size"]], 0.1, 0.0)]
    out += merger(v + "merger.", vh)
    for j in range(len(vc["deepstack_visual_indexes"])):
        out += merger(v + "deepstack_merger_list.%d." % j, joined)
    return out


def tiny_weights(cfg):
    W = {}
    for name, shape, scale, mean in tiny_tensors(cfg):
        W[name] = torch.from_numpy(values(name, int(np.prod(shape)), scale, mean).reshape(shape))
    return W


# ---- tables -------------------------------------------------------------------------------------

# The processor of Qwen3-VL as the model object loads it: its preprocessor_config.json values
# with the pixel bounds 200,704 and 1,254,400.
QWEN3_VL_PROCESSOR = {"patch_size": 16, "temporal_patch_size": 2, "merge_size": 2, "min_pixels": 200704,
                      "max_pixels": 1254400, "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5]}

# (name, width, height, resample)
PROCESSOR_CASES = [
    ("tiny", 5, 3, 3), ("at the lower bound", 448, 448, 3), ("at the upper bound", 1120, 1120, 3),
    ("ordinary", 1000, 700, 3), ("very wide", 2000, 40, 3), ("very tall", 30, 1200, 3),
    ("aspect ratio 200", 2000, 10, 3), ("page", 3000, 4000, 3), ("bilinear", 1000, 700, 2),
]
SAMPLES = 257


def summary(values):
    flat = values.astype(np.float64).ravel()
    n = flat.size
    index = [(i * (n - 1)) // (SAMPLES - 1) for i in range(SAMPLES)]
    weights = (np.arange(n) % 1009 + 1).astype(np.float64)
    return {"count": n, "sum": math.fsum(flat), "weighted_sum": math.fsum(flat * weights),
            "sample_index": index, "sample": [float(flat[i]) for i in index]}


def tables():
    processor = []
    for name, width, height, resample in PROCESSOR_CASES:
        cfg = dict(QWEN3_VL_PROCESSOR, resample=resample)
        pixels, grid, (rh, rw) = process(pattern_image(width, height), cfg)
        processor.append({"name": name, "width": width, "height": height, "resample": resample,
                          "resized_height": rh, "resized_width": rw, "grid": list(grid),
                          "pixel_values": summary(pixels)})

    cfg = TINY_CONFIG
    pre = dict(TINY_PREPROCESSOR, min_pixels=TINY_PREPROCESSOR["size"]["shortest_edge"],
               max_pixels=TINY_PREPROCESSOR["size"]["longest_edge"])
    image_w, image_h = 30, 21
    pixels, grid, _ = process(pattern_image(image_w, image_h), pre)
    pads = grid[0] * grid[1] * grid[2] // (pre["merge_size"] ** 2)
    text = lambda s: list(s.encode("ascii"))  # the tiny vocabulary's ids of plain bytes
    ids = ([IM_START] + text("user\n") + [VISION_START] + [IMAGE_PAD] * pads + [VISION_END] + text("OCR:") +
           [IM_END] + text("\n") + [IM_START] + text("assistant\n"))
    W = tiny_weights(cfg)
    with torch.no_grad():
        logits = model_logits(W, cfg, ids, torch.from_numpy(pixels), grid)
    positions = rope_index(ids, [grid], cfg)
    folder = {
        "config.json": cfg,
        "preprocessor_config.json": TINY_PREPROCESSOR,
        "generation_config.json": {"bos_token_id": 264, "eos_token_id": [IM_END, 264], "pad_token_id": 264,
                                   "do_sample": True, "temperature": 0.7, "top_k": 20, "top_p": 0.8},
        "chat_template": TINY_CHAT_TEMPLATE,
        "tensors": [{"name": n, "shape": s, "scale": sc, "mean": mu} for n, s, sc, mu in tiny_tensors(cfg)],
    }
    out = {
        "generator": "tools/make_qwen3_vl_reference.py",
        "folder": folder,
        "processor": processor,
        "logits": {
            "image": {"width": image_w, "height": image_h},
            "grid": list(grid),
            "pixel_values": [float(v) for v in pixels.ravel()],
            "input_ids": ids,
            "positions": positions.tolist(),
            "vocab": cfg["text_config"]["vocab_size"],
            "values": [float("%.8g" % v) for v in logits.ravel().tolist()],
        },
    }
    write_table(out, OUT)
    print("wrote", os.path.normpath(OUT))


# ---- benchmark ----------------------------------------------------------------------------------

# ---- shared by the reference scripts of the vision-language models -------------------------------

def bench_dtype(threads, dtype):
    """Sets up a bench run: the thread count, a fixed seed; returns the torch dtype."""
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    return torch.bfloat16 if dtype == "bfloat16" else torch.float32


def bench_tensor(kind, shape, mean=0.0):
    """A random bench weight, uniform in [mean - 0.02, mean + 0.02)."""
    return ((torch.rand(*shape) * 2 - 1) * 0.02 + mean).to(kind)


def time_vision(forward, W, vc, grid, patch_values, kind, threads, dtype, key="seconds"):
    """Times forward() over random pixels of the grid and prints the result as the C++ bench reads it."""
    patches = grid[0] * grid[1] * grid[2]
    pixels = (torch.rand(patches, patch_values) * 2 - 1).to(kind)
    with torch.inference_mode():
        start = time.perf_counter()
        forward(W, vc, pixels, grid)
        seconds = time.perf_counter() - start
    print(json.dumps({key: seconds, "patches": patches, "threads": threads, "dtype": dtype,
                      "torch": torch.__version__}))


def write_table(out, path):
    """The reference table as the C++ tests read it: compact JSON and a final newline."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(out, f, separators=(",", ":"))
        f.write("\n")


def run(doc, tables, bench):
    """The command line of a reference script: `tables` writes the reference, `bench` times the encoder."""
    parser = argparse.ArgumentParser(description=doc.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("tables")
    b = sub.add_parser("bench")
    b.add_argument("--threads", type=int, default=8)
    b.add_argument("--dtype", choices=["float32", "bfloat16"], default="float32")
    args = parser.parse_args()
    if args.command == "tables":
        tables()
    else:
        bench(args.threads, args.dtype)


# Qwen3-VL-2B's vision encoder.
BENCH_VISION = {"depth": 24, "hidden_size": 1024, "intermediate_size": 4096, "num_heads": 16, "in_channels": 3,
                "patch_size": 16, "temporal_patch_size": 2, "spatial_merge_size": 2, "out_hidden_size": 2048,
                "num_position_embeddings": 2304, "deepstack_visual_indexes": [5, 11, 17],
                "hidden_act": "gelu_pytorch_tanh"}


def bench(threads, dtype):
    kind = bench_dtype(threads, dtype)
    vc = BENCH_VISION
    vh, m = vc["hidden_size"], vc["spatial_merge_size"]
    joined = vh * m * m
    W = {}

    def t(name, *shape, mean=0.0):
        W[name] = bench_tensor(kind, shape, mean)
    t("model.visual.patch_embed.proj.weight", vh, 3, 2, 16, 16)
    t("model.visual.patch_embed.proj.bias", vh)
    t("model.visual.pos_embed.weight", vc["num_position_embeddings"], vh)
    for i in range(vc["depth"]):
        p = "model.visual.blocks.%d." % i
        for n in ("norm1", "norm2"):
            t(p + n + ".weight", vh, mean=1.0)
            t(p + n + ".bias", vh)
        t(p + "attn.qkv.weight", 3 * vh, vh)
        t(p + "attn.qkv.bias", 3 * vh)
        t(p + "attn.proj.weight", vh, vh)
        t(p + "attn.proj.bias", vh)
        t(p + "mlp.linear_fc1.weight", vc["intermediate_size"], vh)
        t(p + "mlp.linear_fc1.bias", vc["intermediate_size"])
        t(p + "mlp.linear_fc2.weight", vh, vc["intermediate_size"])
        t(p + "mlp.linear_fc2.bias", vh)
    for prefix, norm in [("model.visual.merger.", vh)] + [("model.visual.deepstack_merger_list.%d." % j, joined)
                                                          for j in range(3)]:
        t(prefix + "norm.weight", norm, mean=1.0)
        t(prefix + "norm.bias", norm)
        t(prefix + "linear_fc1.weight", joined, joined)
        t(prefix + "linear_fc1.bias", joined)
        t(prefix + "linear_fc2.weight", vc["out_hidden_size"], joined)
        t(prefix + "linear_fc2.bias", vc["out_hidden_size"])
    time_vision(vision_forward, W, vc, (1, 70, 70), 3 * 2 * 16 * 16, kind, threads, dtype)


def main():
    run(__doc__, tables, bench)


if __name__ == "__main__":
    sys.exit(main())
