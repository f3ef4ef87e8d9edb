#!/usr/bin/env python3
"""Writes code/flow_preferences/tests/golden/flow_preferences.json: the canonical JSON texts and
SHA-256 digests that Python's json and hashlib give for the model-step preferences (revisions),
the configuration fingerprint of an online route and stage identities that need no model folder.
The C++ tests compare against this table. Standard library only; run once from the repository
root: python3 tools/golden_flow_preferences.py
"""

import hashlib
import json
import os

STAGES = ["document_ocr", "formula_recognition", "formula_review", "translation", "translation_repair"]
TEXT_STAGES = {"translation", "translation_repair"}


def canonical(value, ensure_ascii=False):
    return json.dumps(value, sort_keys=True, ensure_ascii=ensure_ascii)


def revision(record):
    return hashlib.sha256(canonical(record).encode("utf-8")).hexdigest()[:20]


def fingerprint(full):
    record = {"base_url": full.get("base_url"), "encrypted_key": full.get("encrypted_key")}
    return hashlib.sha256(canonical(record, ensure_ascii=True).encode("utf-8")).hexdigest()


def snapshot(templates):
    rev = hashlib.sha256(canonical({"version": 1, "templates": templates}).encode("utf-8")).hexdigest()
    return {"version": 1, "revision": rev, "templates": templates}


def stage_config(cfg, stage):
    route = ((cfg.get("pipeline") or {}).get("stages") or {}).get(stage) or {}
    if not route:
        return cfg
    effective = dict(cfg)
    effective.update(route["config"])
    return effective


def stage_identity(cfg, stage):
    """Only for configurations whose model folder does not exist (no file is read)."""
    effective = stage_config(cfg, stage)
    text = stage in TEXT_STAGES
    folder = str(effective.get("text_model" if text else "document_model") or "")
    keys = ["provider", "text_backend", "text_model", "document_model", "online_model", "api_base_url",
            "profile_id", "api_config_sha256", "max_new_tokens"]
    record = {key: effective.get(key) for key in keys}
    if text:
        record["math_input"] = effective.get("math_input")
        snap = cfg.get("prompt_snapshot")
        if snap:
            if effective.get("text_backend") == "opus-mt":
                record["prompt_template_sha256"] = "not-used-by-opus-mt"
            else:
                record["prompt_template_sha256"] = hashlib.sha256(snap["templates"][stage].encode("utf-8")).hexdigest()
    if effective.get("provider") != "online" and folder:
        assert not os.path.exists(folder)
        record["files"] = []
    return hashlib.sha256(canonical(record).encode("utf-8")).hexdigest()


def main():
    defaults = {"stages": {stage: {"mode": "auto"} for stage in STAGES}}
    edited = {"stages": dict(defaults["stages"])}
    edited["stages"]["translation"] = {"mode": "local", "model_path": "/模型/Qwen3-0.6B"}
    edited["stages"]["document_ocr"] = {"mode": "online", "profile_id": "0123456789abcdef", "online_model": "qwen-vl-ocr"}

    fulls = [
        {"base_url": "https://api.example.com/v1", "encrypted_key": "sb1:abc"},
        {"base_url": "https://例子.example/v1", "encrypted_key": "sb1:密"},
        {"base_url": "https://api.example.com/v1"},
    ]

    templates = {"translation": "译：{{section}}", "translation_repair": "修：{{failure_reason}}"}
    snap = snapshot(templates)
    online_cfg = {
        "provider": "local", "text_model": "/nonexistent/text", "max_new_tokens": 512, "prompt_snapshot": snap,
        "pipeline": {"version": 1, "settings_revision": "unsaved-trial", "stages": {"translation": {
            "provider": "online", "model_name": "deepseek-chat", "profile_name": "主",
            "config": {"provider": "online", "online_model": "deepseek-chat", "profile_id": "0123456789abcdef",
                       "api_snapshot": "fedcba9876543210", "api_base_url": "https://例子.example/v1",
                       "api_config_sha256": fingerprint(fulls[1]), "text_backend": "chat-api",
                       "math_input": "latex-direct"},
            "available": True, "mode": "online"}}}}
    marian_cfg = {
        "prompt_snapshot": snap,
        "pipeline": {"stages": {"translation": {
            "provider": "local", "model_name": "opus",
            "config": {"provider": "local", "text_model": "/nonexistent/opus 模型", "text_backend": "opus-mt",
                       "math_input": "latex-direct-restored"},
            "available": True, "mode": "local"}}}}
    document_cfg = {"provider": "local", "document_model": "/nonexistent/ocr", "text_model": "/nonexistent/text",
                    "math_input": "latex-direct", "prompt_snapshot": snap}
    identities = [
        {"cfg": online_cfg, "stage": "translation"},
        {"cfg": online_cfg, "stage": "translation_repair"},
        {"cfg": marian_cfg, "stage": "translation"},
        {"cfg": document_cfg, "stage": "formula_review"},
        {"cfg": document_cfg, "stage": "rendition_finish"},
        {"cfg": {}, "stage": "translation"},
    ]
    for case in identities:
        case["identity"] = stage_identity(case["cfg"], case["stage"])

    table = {
        "defaults": {"canonical": canonical(defaults), "length": len(canonical(defaults)), "revision": revision(defaults)},
        "revisions": [{"record": edited, "canonical": canonical(edited), "revision": revision(edited)}],
        "fingerprints": [{"full": full, "sha256": fingerprint(full)} for full in fulls],
        "identities": identities,
    }
    path = os.path.join("code", "flow_preferences", "tests", "golden", "flow_preferences.json")
    with open(path, "w", encoding="utf-8") as out:
        json.dump(table, out, ensure_ascii=False, indent=1)
        out.write("\n")


if __name__ == "__main__":
    main()
