#!/usr/bin/env python3
"""Writes code/rendition_probe/tests/golden/: the job file and first status record of two trials
(a local Marian route and an online route), as Python's json module writes them through
atomic_json (indent 2, non-ASCII kept, a final line feed), and the inputs they were made from. The C++ tests build
the same records from inputs.json and compare the bytes. Standard library only; run once from the
repository root: python3 tools/golden_rendition_probe.py
"""

import json
import os
from pathlib import PurePosixPath

OUT = "code/rendition_probe/tests/golden"


def model_description(cfg):
    provider = cfg.get("provider", "local")
    online = provider == "online"
    name = cfg.get("trial_model_name") or ""
    if not name:
        if online:
            name = cfg.get("online_model") or ""
        else:
            name = PurePosixPath(cfg["text_model"]).name if "text_model" in cfg else ""
    return {
        "provider": provider,
        "model": cfg.get("online_model") if online else cfg.get("text_model"),
        "profile_id": cfg.get("profile_id") if online else None,
        "math_input": cfg.get("math_input"),
        "text_backend": cfg.get("text_backend"),
        "name": name,
    }


def first_record(case, model):
    cfg = case["cfg"]
    snapshot = cfg.get("prompt_snapshot")
    return {
        "id": case["id"],
        "stage": case["stage"],
        "state": "running",
        "phase": "queued",
        "message": "试译已冻结当前模型与提示词草稿，准备运行",
        "model": model,
        "prompt_revision": snapshot.get("revision") if isinstance(snapshot, dict) else None,
        "prompt_applicability": "not-used-by-opus-mt" if cfg.get("text_backend") == "opus-mt"
        else "instruction-system-template",
        "elapsed_ms": 0,
    }


def job_file(case, model):
    return {
        "id": case["id"],
        "stage": case["stage"],
        "output": case["folder"],
        "runtime_root": case["root"],
        "config": case["cfg"],
        "context": case["context"],
        "model": model,
    }


CONTEXT = {"section": "2 模型", "previous_source": "", "previous_translation": "上一段。", "next_source": "Next."}

CASES = {
    "local": {
        "id": "trial-0123456789abcdef01234567",
        "stage": "translation_repair",
        "folder": "/data/work/translation-tests/trial-0123456789abcdef01234567",
        "root": "/data",
        "cfg": {"model_root": "/data/models", "provider": "local", "text_model": "/data/models/opus-mt-en-zh/",
                "text_backend": "opus-mt", "math_input": "latex-direct", "glossary": [{"source": "x", "target": "甲"}],
                "trial_stage": "translation_repair", "trial_mode": True, "final_review_enabled": False,
                "prompt_snapshot": {"revision": "ab" * 32, "templates": {"translation": "译：{{text}}"}},
                "trial_identity": "cd" * 32, "trial_no_fallback": True},
        "context": CONTEXT,
    },
    "online": {
        "id": "trial-fedcba9876543210fedcba98",
        "stage": "translation",
        "folder": "/tmp/trials/trial-fedcba9876543210fedcba98",
        "root": "/data",
        "cfg": {"provider": "online", "online_model": "deepseek-chat", "profile_id": "p1", "api_snapshot": "0123456789abcdef",
                "api_base_url": "https://chat.example.com/v1", "text_backend": "chat-api", "math_input": "latex-direct",
                "trial_stage": "translation", "trial_mode": True, "trial_no_fallback": True},
        "context": {"section": "", "previous_source": "", "previous_translation": "", "next_source": ""},
    },
}


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "inputs.json"), "w", encoding="utf-8") as handle:
        json.dump(CASES, handle, indent=2, ensure_ascii=False)
    for name, case in CASES.items():
        model = model_description(case["cfg"])
        for kind, record in (("job", job_file(case, model)), ("status", first_record(case, model))):
            with open(os.path.join(OUT, f"{kind}-{name}.json"), "w", encoding="utf-8") as handle:
                handle.write(json.dumps(record, indent=2, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
