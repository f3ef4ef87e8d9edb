#!/usr/bin/env python3
"""Reference tables for the PaddleOCR-VL tests, and the Python side of the PaddleOCR-VL benchmark.

  /usr/bin/python3 tools/make_paddle_ocr_vl_reference.py tables
      Writes platform/transformers/tests/data/paddle_ocr_vl/reference.json:
      - "folder": the tiny random PaddleOCR-VL model the tests write (config.json in the published
        flat layout, preprocessor_config.json, generation_config.json, chat_template.jinja, and
        every tensor's name, shape, scale and mean under the published checkpoint's names; values
        come from the generator below, seeded by the name);
      - "processor": for a table of image sizes, the resized size, the patch grid and a sample of
        the pixel values (with sums over all of them) of the published image processor path with
        PaddleOCR-VL's preprocessor settings: the resize rule that first raises a side shorter
        than one merged patch, PIL resize with the configured filter, rescale in float64 stored
        as float32, normalisation in float32, and patches of one frame in raster order;
      - "logits": the tiny model's prompt with one image, its pixel values, and the logits at
        every position from a forward pass written here in torch float32 from the published
        model definition (patch embedding, position table resized bilinearly, 2-D rotary
        positions, encoder layers, post-norm, projector, consecutive multimodal rotary sections,
        the decoder without per-head norms).
  /usr/bin/python3 tools/make_paddle_ocr_vl_reference.py bench --threads 8 --dtype float32
      Times the same vision encoder and projector with PaddleOCR-VL-0.9B's shapes and random
      weights on one 1120x1120 region (1,254,400 pixels); prints one JSON line
      {"seconds": ..., "patches": ...}.

Needs Debian's python3-torch, python3-numpy and python3-pil. The tests read the committed
tables and need none of them.
"""
import os
import sys

import numpy as np
import torch
from PIL import Image

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "platform", "transformers", "tests", "data",
                   "paddle_ocr_vl", "reference.json")

# ---- deterministic values shared with the C++ fixture -----------------------------------------
# The seeded generator, the test image and the value summaries are those of the Qwen3-VL tables.
from make_qwen3_vl_reference import (bench_dtype, bench_tensor, linear, pattern_image, rms_norm, rope_index,  # noqa: E402
                                     rotate_half, run, summary, time_vision, values, write_table)
from make_qwen3_vl_reference import smart_resize as qwen3_vl_smart_resize  # noqa: E402


# ---- the image processor ------------------------------------------------------------------------


def smart_resize(height, width, factor, min_pixels, max_pixels):
    """The published PaddleOCRVLImageProcessor's rule."""
    if height < factor:
        width = round((width * factor) / height)
        height = factor
    if width < factor:
        height = round((height * factor) / width)
        width = factor
    # Past the lift of a side below one factor, Qwen3-VL's rule.
    return qwen3_vl_smart_resize(height, width, factor, min_pixels, max_pixels)


def process(image, cfg):
    """Pixel values [patches, C*P*P] float32 and the grid (t, h, w) of one uint8 HxWx3 image."""
    p, m = cfg["patch_size"], cfg["merge_size"]
    height, width = image.shape[:2]
    rh, rw = smart_resize(height, width, p * m, cfg["min_pixels"], cfg["max_pixels"])
    resized = np.array(Image.fromarray(image).resize((rw, rh), resample=cfg.get("resample", 3)))
    x = (resized.astype(np.float64) * cfg.get("rescale_factor", 1 / 255)).astype(np.float32)
    x = (x - np.array(cfg["image_mean"], dtype=np.float32)) / np.array(cfg["image_std"], dtype=np.float32)
    gh, gw = rh // p, rw // p
    # (t, temporal, channel, h, p, w, p) -> (t, h, w, channel, temporal, p, p), one frame.
    patches = x.transpose(2, 0, 1).reshape(1, 1, 3, gh, p, gw, p).transpose(0, 3, 5, 2, 1, 4, 6)
    return np.ascontiguousarray(patches.reshape(gh * gw, 3 * p * p)), (1, gh, gw), (rh, rw)


# ---- the model ----------------------------------------------------------------------------------


def vision_forward(W, vc, pixel_values, grid):
    """Projected features of one image, as the published vision model and projector."""
    t, h, w = grid
    hidden, heads, m, p = vc["hidden_size"], vc["num_attention_heads"], vc["spatial_merge_size"], vc["patch_size"]
    eps = vc["layer_norm_eps"]
    v = "visual.vision_model."
    x = pixel_values.view(-1, vc["num_channels"], p, p)
    x = torch.nn.functional.conv2d(x, W[v + "embeddings.patch_embedding.weight"],
                                   W[v + "embeddings.patch_embedding.bias"], stride=p).view(-1, hidden)

    # The square position table resized to the patch grid.
    table = W[v + "embeddings.position_embedding.weight"]
    side = int(table.shape[0] ** 0.5)
    grid_img = table.reshape(1, side, side, hidden).permute(0, 3, 1, 2)
    pos = torch.nn.functional.interpolate(grid_img, size=(h, w), mode="bilinear", align_corners=False)
    x = x + pos.permute(0, 2, 3, 1).reshape(-1, hidden).repeat(t, 1)

    # 2-D rotary positions in raster order: row frequencies, then column frequencies.
    head_dim = hidden // heads
    dim = head_dim // 2
    inv_freq = 1.0 / (10000.0 ** (torch.arange(0, dim, 2, dtype=torch.float) / dim))
    pids = torch.arange(t * h * w) % (h * w)
    coords = torch.stack([pids // w, pids % w], dim=-1)
    freq_table = torch.outer(torch.arange(int(coords.max()) + 1, dtype=torch.float), inv_freq)
    rot = freq_table[coords].flatten(1).repeat(1, 2)
    cos, sin = rot.cos().unsqueeze(-2), rot.sin().unsqueeze(-2)

    n = x.shape[0]
    for i in range(vc["num_hidden_layers"]):
        pre = v + "encoder.layers.%d." % i
        hs = torch.nn.functional.layer_norm(x, (hidden,), W[pre + "layer_norm1.weight"], W[pre + "layer_norm1.bias"],
                                            eps)
        q = linear(hs, W, pre + "self_attn.q_proj").view(n, heads, head_dim)
        k = linear(hs, W, pre + "self_attn.k_proj").view(n, heads, head_dim)
        vv = linear(hs, W, pre + "self_attn.v_proj").view(n, heads, head_dim)
        # Rotated in float32 and stored back in the weights' dtype, as the published model does.
        q = (q.float() * cos + rotate_half(q.float()) * sin).to(vv.dtype)
        k = (k.float() * cos + rotate_half(k.float()) * sin).to(vv.dtype)
        q, k, vv = q.transpose(0, 1), k.transpose(0, 1), vv.transpose(0, 1)
        # One head at a time: a region's score matrices of every head at once need gigabytes.
        attn = torch.cat([torch.softmax((q[j:j + 1] @ k[j:j + 1].transpose(1, 2)) * head_dim ** -0.5, dim=-1)
                          @ vv[j:j + 1] for j in range(heads)])
        x = x + linear(attn.transpose(0, 1).reshape(n, -1), W, pre + "self_attn.out_proj")
        hs = torch.nn.functional.layer_norm(x, (hidden,), W[pre + "layer_norm2.weight"], W[pre + "layer_norm2.bias"],
                                            eps)
        act = torch.nn.functional.gelu(linear(hs, W, pre + "mlp.fc1"),
                                       approximate="tanh" if vc["hidden_act"] == "gelu_pytorch_tanh" else "none")
        x = x + linear(act, W, pre + "mlp.fc2")
    x = torch.nn.functional.layer_norm(x, (hidden,), W[v + "post_layernorm.weight"], W[v + "post_layernorm.bias"], eps)

    # The projector: each merge-size square of patches joined, then a GELU network.
    x = torch.nn.functional.layer_norm(x, (hidden,), W["mlp_AR.pre_norm.weight"], W["mlp_AR.pre_norm.bias"], 1e-5)
    x = x.reshape(t, h // m, m, w // m, m, hidden).transpose(2, 3).reshape(t * (h // m) * (w // m), m * m * hidden)
    return linear(torch.nn.functional.gelu(linear(x, W, "mlp_AR.linear_1")), W, "mlp_AR.linear_2")


def text_rotary(cfg, positions):
    """cos, sin [L, head_dim]: the sections of mrope_section (twice over the head) in turn."""
    dim = cfg["head_dim"]
    inv_freq = 1.0 / (cfg["rope_theta"] ** (torch.arange(0, dim, 2, dtype=torch.int64).float() / dim))
    freqs = positions[:, :, None].float() * inv_freq[None, None, :]  # [3, L, dim/2]
    emb = torch.cat((freqs, freqs), dim=-1)
    section = cfg["rope_scaling"]["mrope_section"] * 2
    cos = torch.cat([c[i % 3] for i, c in enumerate(emb.cos().split(section, dim=-1))], dim=-1)
    sin = torch.cat([s[i % 3] for i, s in enumerate(emb.sin().split(section, dim=-1))], dim=-1)
    return cos, sin


def model_logits(W, cfg, ids, pixel_values, grid):
    vc = cfg["vision_config"]
    merged = vision_forward(W, vc, pixel_values, grid)
    ids_t = torch.tensor(ids)
    mask = ids_t == cfg["image_token_id"]
    x = W["model.embed_tokens.weight"][ids_t].clone()
    x[mask] = merged
    cos, sin = text_rotary(cfg, rope_index(ids, [grid], cfg))
    heads, kv, dim, eps = cfg["num_attention_heads"], cfg["num_key_value_heads"], cfg["head_dim"], cfg["rms_norm_eps"]
    L = len(ids)
    causal = torch.full((L, L), float("-inf")).triu(1)
    for i in range(cfg["num_hidden_layers"]):
        p = "model.layers.%d." % i
        h = rms_norm(x, W[p + "input_layernorm.weight"], eps)
        q = linear(h, W, p + "self_attn.q_proj").view(L, heads, dim)
        k = linear(h, W, p + "self_attn.k_proj").view(L, kv, dim)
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
    x = rms_norm(x, W["model.norm.weight"], eps)
    head = W["model.embed_tokens.weight"] if cfg["tie_word_embeddings"] else W["lm_head.weight"]
    return x @ head.t()


# ---- the tiny model -----------------------------------------------------------------------------

# Token ids of the tiny tokenizer (the byte-level test vocabulary with its chat markers, then the
# PaddleOCR-VL tokens): the C++ test checks them against the tokenizer it writes.
BEGIN, END = 269, 270
IMAGE_START, IMAGE_PLACEHOLDER, IMAGE_END, VIDEO_PAD = 271, 272, 273, 274

TINY_CONFIG = {
    "architectures": ["PaddleOCRVLForConditionalGeneration"],
    "model_type": "paddleocr_vl",
    "vocab_size": 280, "hidden_size": 64, "intermediate_size": 96, "num_hidden_layers": 3,
    "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16, "hidden_act": "silu",
    "max_position_embeddings": 4096, "rms_norm_eps": 1e-5, "rope_theta": 500000.0,
    "rope_scaling": {"mrope_section": [2, 3, 3], "rope_type": "default", "type": "default"},
    "use_bias": False, "tie_word_embeddings": False, "use_3d_rope": True, "rope_is_neox_style": True,
    "pad_token_id": 0, "bos_token_id": BEGIN, "eos_token_id": END, "torch_dtype": "float32",
    "image_token_id": IMAGE_PLACEHOLDER, "video_token_id": VIDEO_PAD,
    "vision_start_token_id": IMAGE_START, "vision_end_token_id": IMAGE_END,
    "vision_config": {
        "model_type": "paddleocr_vl", "hidden_size": 32, "intermediate_size": 64, "num_hidden_layers": 2,
        "num_attention_heads": 2, "num_channels": 3, "image_size": 16, "patch_size": 4, "spatial_merge_size": 2,
        "temporal_patch_size": 2, "layer_norm_eps": 1e-6, "hidden_act": "gelu_pytorch_tanh",
    },
}

TINY_PREPROCESSOR = {
    "image_processor_type": "PaddleOCRVLImageProcessor", "processor_class": "PaddleOCRVLProcessor",
    "do_convert_rgb": True, "do_normalize": True, "do_rescale": True, "do_resize": True,
    "patch_size": 4, "temporal_patch_size": 1, "merge_size": 2, "min_pixels": 256, "max_pixels": 2048,
    "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5], "resample": 3, "rescale_factor": 1 / 255,
}

# The published template's turns, reduced to what the tests use.
TINY_CHAT_TEMPLATE = (
    "{%- if not add_generation_prompt is defined -%}{%- set add_generation_prompt = true -%}{%- endif -%}\n"
    "{{- '<|begin_of_sentence|>' -}}\n"
    "{%- for message in messages -%}\n"
    "{%- if message['role'] == 'user' -%}\n"
    "{{- 'User: ' -}}\n"
    "{%- for content in message['content'] -%}{%- if content['type'] == 'image' -%}"
    "{{ '<|IMAGE_START|><|IMAGE_PLACEHOLDER|><|IMAGE_END|>' }}{%- endif -%}{%- endfor -%}\n"
    "{%- for content in message['content'] -%}{%- if content['type'] == 'text' -%}"
    "{{ content['text'] }}{%- endif -%}{%- endfor -%}\n"
    "{{ '\\n' -}}\n"
    "{%- elif message['role'] == 'assistant' -%}\n"
    "{{- 'Assistant:\\n' -}}\n"
    "{%- for content in message['content'] -%}{%- if content['type'] == 'text' -%}"
    "{{ content['text'] }}{%- endif -%}{%- endfor -%}\n"
    "{{ '<|end_of_sentence|>' -}}\n"
    "{%- endif -%}\n"
    "{%- endfor -%}\n"
    "{%- if add_generation_prompt -%}{{- 'Assistant:\\n' -}}{%- endif -%}\n"
)


def tiny_tensors(cfg):
    """(name, shape, scale, mean) of every tensor of the tiny model, under the published names."""
    vc = cfg["vision_config"]
    out = []
    H, I, V = cfg["hidden_size"], cfg["intermediate_size"], cfg["vocab_size"]
    q, kv = cfg["num_attention_heads"] * cfg["head_dim"], cfg["num_key_value_heads"] * cfg["head_dim"]
    out.append(("model.embed_tokens.weight", [V, H], 1.0, 0.0))
    for i in range(cfg["num_hidden_layers"]):
        p = "model.layers.%d." % i
        out += [(p + "input_layernorm.weight", [H], 0.2, 1.0), (p + "post_attention_layernorm.weight", [H], 0.2, 1.0),
                (p + "self_attn.q_proj.weight", [q, H], 0.4, 0.0), (p + "self_attn.k_proj.weight", [kv, H], 0.4, 0.0),
                (p + "self_attn.v_proj.weight", [kv, H], 0.4, 0.0), (p + "self_attn.o_proj.weight", [H, q], 0.4, 0.0),
                (p + "mlp.gate_proj.weight", [I, H], 0.4, 0.0), (p + "mlp.up_proj.weight", [I, H], 0.4, 0.0),
                (p + "mlp.down_proj.weight", [H, I], 0.4, 0.0)]
    out.append(("model.norm.weight", [H], 0.2, 1.0))
    out.append(("lm_head.weight", [V, H], 1.0, 0.0))
    vh, vi, m, p = vc["hidden_size"], vc["intermediate_size"], vc["spatial_merge_size"], vc["patch_size"]
    side = vc["image_size"] // p
    v = "visual.vision_model."
    out += [(v + "embeddings.patch_embedding.weight", [vh, vc["num_channels"], p, p], 0.2, 0.0),
            (v + "embeddings.patch_embedding.bias", [vh], 0.1, 0.0),
            (v + "embeddings.position_embedding.weight", [side * side, vh], 0.5, 0.0)]
    for i in range(vc["num_hidden_layers"]):
        pre = v + "encoder.layers.%d." % i
        out += [(pre + "layer_norm1.weight", [vh], 0.2, 1.0), (pre + "layer_norm1.bias", [vh], 0.1, 0.0),
                (pre + "layer_norm2.weight", [vh], 0.2, 1.0), (pre + "layer_norm2.bias", [vh], 0.1, 0.0)]
        for name in ("q_proj", "k_proj", "v_proj", "out_proj"):
            out += [(pre + "self_attn.%s.weight" % name, [vh, vh], 0.4, 0.0),
                    (pre + "self_attn.%s.bias" % name, [vh], 0.1, 0.0)]
        out += [(pre + "mlp.fc1.weight", [vi, vh], 0.4, 0.0), (pre + "mlp.fc1.bias", [vi], 0.1, 0.0),
                (pre + "mlp.fc2.weight", [vh, vi], 0.4, 0.0), (pre + "mlp.fc2.bias", [vh], 0.1, 0.0)]
    out += [(v + "post_layernorm.weight", [vh], 0.2, 1.0), (v + "post_layernorm.bias", [vh], 0.1, 0.0)]
    joined = vh * m * m
    out += [("mlp_AR.pre_norm.weight", [vh], 0.2, 1.0), ("mlp_AR.pre_norm.bias", [vh], 0.1, 0.0),
            ("mlp_AR.linear_1.weight", [joined, joined], 0.2, 0.0), ("mlp_AR.linear_1.bias", [joined], 0.1, 0.0),
            ("mlp_AR.linear_2.weight", [H, joined], 0.2, 0.0), ("mlp_AR.linear_2.bias", [H], 0.1, 0.0)]
    return out


def tiny_weights(cfg):
    W = {}
    for name, shape, scale, mean in tiny_tensors(cfg):
        W[name] = torch.from_numpy(values(name, int(np.prod(shape)), scale, mean).reshape(shape))
    return W


# ---- tables -------------------------------------------------------------------------------------

# PaddleOCR-VL's published preprocessor_config.json values.
PADDLE_PROCESSOR = {"patch_size": 14, "temporal_patch_size": 1, "merge_size": 2, "min_pixels": 147384,
                    "max_pixels": 2822400, "image_mean": [0.5, 0.5, 0.5], "image_std": [0.5, 0.5, 0.5],
                    "rescale_factor": 1 / 255}

# (name, width, height, resample)
PROCESSOR_CASES = [
    ("tiny", 5, 3, 3), ("narrow strip", 600, 20, 3), ("thin column", 12, 500, 3), ("ordinary", 1000, 700, 3),
    ("under the lower bound", 200, 150, 3), ("one region of 1,254,400 pixels", 1120, 1120, 3),
    ("page", 3000, 4000, 3), ("very wide", 2000, 40, 3), ("bilinear", 1000, 700, 2),
]
def tables():
    processor = []
    for name, width, height, resample in PROCESSOR_CASES:
        cfg = dict(PADDLE_PROCESSOR, resample=resample)
        pixels, grid, (rh, rw) = process(pattern_image(width, height), cfg)
        processor.append({"name": name, "width": width, "height": height, "resample": resample,
                          "resized_height": rh, "resized_width": rw, "grid": list(grid),
                          "pixel_values": summary(pixels)})

    cfg = TINY_CONFIG
    image_w, image_h = 30, 21
    pixels, grid, _ = process(pattern_image(image_w, image_h), TINY_PREPROCESSOR)
    pads = grid[0] * grid[1] * grid[2] // (TINY_PREPROCESSOR["merge_size"] ** 2)
    text = lambda s: list(s.encode("ascii"))  # the tiny vocabulary's ids of plain bytes
    ids = ([BEGIN] + text("User: ") + [IMAGE_START] + [IMAGE_PLACEHOLDER] * pads + [IMAGE_END] + text("OCR:") +
           text("\n") + text("Assistant:\n"))
    W = tiny_weights(cfg)
    with torch.no_grad():
        logits = model_logits(W, cfg, ids, torch.from_numpy(pixels), grid)
    positions = rope_index(ids, [grid], cfg)
    folder = {
        "config.json": cfg,
        "preprocessor_config.json": TINY_PREPROCESSOR,
        "generation_config.json": {"bos_token_id": BEGIN, "eos_token_id": END, "pad_token_id": 0},
        "chat_template.jinja": TINY_CHAT_TEMPLATE,
        "tensors": [{"name": n, "shape": s, "scale": sc, "mean": mu} for n, s, sc, mu in tiny_tensors(cfg)],
    }
    out = {
        "generator": "tools/make_paddle_ocr_vl_reference.py",
        "folder": folder,
        "processor": processor,
        "logits": {
            "image": {"width": image_w, "height": image_h},
            "grid": list(grid),
            "pixel_values": [float(v) for v in pixels.ravel()],
            "input_ids": ids,
            "positions": positions.tolist(),
            "vocab": cfg["vocab_size"],
            "values": [float("%.8g" % v) for v in logits.ravel().tolist()],
        },
    }
    write_table(out, OUT)
    print("wrote", os.path.normpath(OUT))


# ---- benchmark ----------------------------------------------------------------------------------

# PaddleOCR-VL-0.9B's vision encoder; the decoder's width for the projector.
BENCH_VISION = {"hidden_size": 1152, "intermediate_size": 4304, "num_hidden_layers": 27, "num_attention_heads": 16,
                "num_channels": 3, "image_size": 384, "patch_size": 14, "spatial_merge_size": 2,
                "layer_norm_eps": 1e-6, "hidden_act": "gelu_pytorch_tanh"}
BENCH_TEXT_HIDDEN = 1024


def bench(threads, dtype):
    kind = bench_dtype(threads, dtype)
    vc = BENCH_VISION
    vh, vi, m, p = vc["hidden_size"], vc["intermediate_size"], vc["spatial_merge_size"], vc["patch_size"]
    joined = vh * m * m
    W = {}

    def t(name, *shape, mean=0.0):
        W[name] = bench_tensor(kind, shape, mean)
    v = "visual.vision_model."
    t(v + "embeddings.patch_embedding.weight", vh, 3, p, p)
    t(v + "embeddings.patch_embedding.bias", vh)
    t(v + "embeddings.position_embedding.weight", (vc["image_size"] // p) ** 2, vh)
    for i in range(vc["num_hidden_layers"]):
        pre = v + "encoder.layers.%d." % i
        for n in ("layer_norm1", "layer_norm2"):
            t(pre + n + ".weight", vh, mean=1.0)
            t(pre + n + ".bias", vh)
        for n in ("q_proj", "k_proj", "v_proj", "out_proj"):
            t(pre + "self_attn.%s.weight" % n, vh, vh)
            t(pre + "self_attn.%s.bias" % n, vh)
        t(pre + "mlp.fc1.weight", vi, vh)
        t(pre + "mlp.fc1.bias", vi)
        t(pre + "mlp.fc2.weight", vh, vi)
        t(pre + "mlp.fc2.bias", vh)
    t(v + "post_layernorm.weight", vh, mean=1.0)
    t(v + "post_layernorm.bias", vh)
    t("mlp_AR.pre_norm.weight", vh, mean=1.0)
    t("mlp_AR.pre_norm.bias", vh)
    t("mlp_AR.linear_1.weight", joined, joined)
    t("mlp_AR.linear_1.bias", joined)
    t("mlp_AR.linear_2.weight", BENCH_TEXT_HIDDEN, joined)
    t("mlp_AR.linear_2.bias", BENCH_TEXT_HIDDEN)
    time_vision(vision_forward, W, vc, (1, 80, 80), 3 * p * p, kind, threads, dtype)


def main():
    run(__doc__, tables, bench)


if __name__ == "__main__":
    sys.exit(main())
