#!/usr/bin/env python3
"""Writes base/tests/files_resolve_golden.json: pathlib.Path.resolve(strict=False) over a small tree
with relative, absolute, chained, dangling and looping symlinks. "{root}" stands for the tree's
real path, so the test can rebuild the tree anywhere and compare."""
import json
import os
import pathlib
import tempfile

TREE = [
    {"dir": "real/sub"},
    {"dir": "other"},
    {"file": "real/sub/file.txt"},
    {"link": "link_real", "to": "real"},
    {"link": "link_abs", "to": "{root}/real/sub"},
    {"link": "real/up", "to": ".."},
    {"link": "chain", "to": "link_real"},
    {"link": "dangling", "to": "missing/target"},
    {"link": "real/sub/back", "to": "../../link_abs"},
    {"link": "other/deep", "to": "../real/sub/file.txt"},
    {"link": "loop_a", "to": "loop_b"},
    {"link": "loop_b", "to": "loop_a"},
]

CASES = [
    ("{root}/real/sub/file.txt", None),
    ("{root}/real/./sub//file.txt", None),
    ("{root}/real/sub/", None),
    ("{root}/link_real/sub", None),
    ("{root}/link_real/../x", None),
    ("{root}/link_abs/../..", None),
    ("{root}/link_abs/file.txt", None),
    ("{root}/missing/../link_real", None),
    ("{root}/missing/a/b", None),
    ("{root}/missing/../missing2/../link_abs/file.txt", None),
    ("{root}/dangling", None),
    ("{root}/dangling/more/../x", None),
    ("{root}/chain/sub/./file.txt", None),
    ("{root}/real/up/link_abs", None),
    ("{root}/real/up/real/up/other", None),
    ("{root}/link_real/sub/back/file.txt", None),
    ("{root}/other/deep", None),
    ("{root}/other/deep/../x", None),
    ("{root}/real/sub/file.txt/../y", None),
    ("{root}/../../../../../../../../..", None),
    ("file.txt", "{root}/real/sub"),
    ("../../link_real/sub", "{root}/real/sub"),
    ("", "{root}/link_real"),
    (".", "{root}/real"),
    ("missing/../../other/deep", "{root}/real"),
    ("a/b/../c", "{root}"),
]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.realpath(tmp)
        sub = lambda s: s.replace("{root}", root)
        for item in TREE:
            if "dir" in item:
                os.makedirs(os.path.join(root, item["dir"]), exist_ok=True)
            elif "file" in item:
                with open(os.path.join(root, item["file"]), "w", encoding="utf-8") as f:
                    f.write("x")
            else:
                os.symlink(sub(item["to"]), os.path.join(root, item["link"]))
        cases = []
        old = os.getcwd()
        try:
            for path, cwd in CASES:
                os.chdir(sub(cwd) if cwd else root)
                resolved = str(pathlib.Path(sub(path)).resolve(strict=False))
                if resolved == root or resolved.startswith(root + "/"):
                    resolved = "{root}" + resolved[len(root):]
                cases.append({"path": path, "cwd": cwd, "resolved": resolved})
        finally:
            os.chdir(old)
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "base", "tests", "files_resolve_golden.json")
    with open(out, "w", encoding="utf-8") as f:
        json.dump({"tree": TREE, "cases": cases}, f, ensure_ascii=False, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
