"""The MinerU child: one page range of one PDF parsed by MinerU into per-page Markdown, display
formulas and image files, in the extraction cache folder named by its job file.

Started by the extraction bridge as `<MinerU interpreter> -u parser_worker.py <job file>`. It sets
the parser's environment and bans the network, chooses the device (parser_device), parses (or
reuses an earlier parse), cleans every equation, and writes `mineru-pages.json` atomically, then
prints "MinerU pages saved <n>". An image reference that does not resolve inside the parser's
folder is left as it is and recorded under the pages file's "issues"; a page numbered outside the
requested range refuses the whole parse.

Exit status: 0 when the pages file was written; 78 (CUDA_RETRY_EXIT) when the private CUDA runtime
could not be used, its message on standard error; 1 for any other failure, with its traceback.
"""

import hashlib
import json
import os
import re
import shutil
import sys
import time
from pathlib import Path

import child_support
from parser_device import CUDA_RETRY_EXIT, CudaWorkerUnavailable, activate_cuda, configure

BACKEND = "MinerU 4.1.7 basic / ONNX / PP-FormulaNet Plus-M"
PAGES_FILE = "mineru-pages.json"
SOURCE_FOLDER = "mineru-source"
MIDDLE_FILE = "middle_json.json"
UNRESOLVED_IMAGE = "mineru-image-unresolved"
MARKDOWN_IMAGE = re.compile(r"!\[[^\]]*\]\(([^)]+)\)")
HTML_IMAGE = re.compile(r"<img\b[^>]*\bsrc=[\"']([^\"']+)[\"']", re.IGNORECASE)


class _Parser:
    """MinerU's entry points as this child uses them, the one place that names them: parse();
    ParseResult with `middle_json` (a record of the data-model library whose page list is
    `pdf_info`, each page with `page_idx`), to_markdown(), from_json(), to_json() and save(writer);
    FileBasedDataWriter(folder)."""

    PAGES = "pdf_info"  # the page list of the intermediate record

    def __init__(self):
        from mineru.parser import ParseResult, parse
        from mineru.parser.writer import FileBasedDataWriter

        self.parse = parse
        self.result_type = ParseResult
        self.writer_type = FileBasedDataWriter

    def pages(self, result):
        return list(getattr(result.middle_json, self.PAGES))

    def page_markdown(self, result, page):
        alone = result.middle_json.model_copy(update={self.PAGES: [page]})
        return self.result_type(middle_json=alone).to_markdown()

    def read(self, path):
        return self.result_type.from_json(Path(path).read_text(encoding="utf-8"))

    def write(self, result, path):
        child_support.atomic_text(path, result.to_json())

    def save(self, result, folder):
        result.save(self.writer_type(str(folder)))


def _notify(message):
    print("ROVU_DEVICE " + message, flush=True)


def normalize(value, record_type, clean):
    """Cleans the content of every display and inline equation record of the tree, in place."""
    if isinstance(value, record_type):
        if getattr(value, "type", None) in ("equation", "equation_inline") and isinstance(
            getattr(value, "content", None), str
        ):
            value.content = clean(value.content)
        for name in type(value).model_fields:
            normalize(getattr(value, name, None), record_type, clean)
    elif isinstance(value, (list, tuple)):
        for item in value:
            normalize(item, record_type, clean)
    elif isinstance(value, dict):
        for item in value.values():
            normalize(item, record_type, clean)


def _copy_whole(source, target):
    """Copies with timestamps through a temporary name, so no half-copied image keeps the name."""
    temporary = target.with_name(target.name + "." + os.urandom(8).hex() + ".tmp")
    try:
        shutil.copy2(source, temporary)
        os.replace(temporary, target)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def _short(text, limit=80):
    return text if len(text) <= limit else text[:limit] + "…"


class _Assets:
    """Rewrites the image references of one page to copies in the cache folder."""

    def __init__(self, stage, out, number, issues):
        self.stage = stage
        self.stage_root = stage.resolve()
        self.out = out
        self.number = number
        self.issues = issues

    def _resolve(self, name):
        try:
            path = (self.stage / name).resolve()
            if path.is_relative_to(self.stage_root) and path.is_file():
                return path
        except (OSError, ValueError):  # a name too long for the system, a NUL byte
            pass
        return None

    def __call__(self, match):
        reference = match.group(1)
        name = reference.strip("<>")
        path = self._resolve(name)
        if path is None:
            # A data: source or literal image syntax of the PDF's text: kept as it stands.
            self.issues.append({
                "page": self.number,
                "type": UNRESOLVED_IMAGE,
                "detail": "MinerU 页面中的图片引用未在解析结果中找到，已原样保留：" + _short(name),
            })
            return match.group(0)
        digest = hashlib.sha256(path.read_bytes()).hexdigest()[:12]
        copy_name = "mineru-" + path.stem[:32] + "-" + digest + path.suffix
        target = self.out / copy_name
        if not target.exists():
            _copy_whole(path, target)
        return match.group(0).replace(reference, copy_name)


def run(jobfile):
    job = json.loads(Path(jobfile).read_text(encoding="utf-8"))
    out = Path(job["output"])
    out.mkdir(parents=True, exist_ok=True)
    model_root = job["model_root"]
    if not isinstance(model_root, str):
        raise TypeError("MinerU 任务文件的 model_root 不是文本：" + repr(model_root))

    data_root = child_support.root()
    os.environ.update({
        "MINERU_HOME": str(data_root / "work" / "mineru-state"),
        "MINERU_MODEL_BASE_DIR": model_root,
        "MINERU_MODEL_SOURCE": "local",
        "MINERU_MODEL_SMALL_BACKEND": "onnx",
        "MINERU_TELEMETRY_DISABLED": "1",
        "HF_HUB_OFFLINE": "1",
        "MODELSCOPE_OFFLINE": "1",
        "DO_NOT_TRACK": "1",
    })
    child_support.prohibit_external_network()

    reuse = job.get("reuse_directory") or ""
    if not reuse:
        requested = job.get("device", "auto")
        isolated = activate_cuda(child_support.project_root()) if requested == "auto" else False
        os.environ.setdefault("MINERU_PROCESSING_WINDOW_SIZE", "8")
        configure(requested, _notify, isolated_cuda=isolated)

    parser = _Parser()
    started = time.monotonic()
    from pydantic import BaseModel

    clean = child_support.sanitize_tex
    stage = out / SOURCE_FOLDER
    stage.mkdir(exist_ok=True)
    if not reuse:
        result = parser.parse(job["source"], tier="basic", page_range=f"{job['start']}-{job['end']}", image_analysis=False)
        normalize(result.middle_json, BaseModel, clean)
        parser.save(result, stage)
    else:
        shutil.copytree(reuse, stage, dirs_exist_ok=True)
        result = parser.read(stage / MIDDLE_FILE)
        normalize(result.middle_json, BaseModel, clean)
        parser.write(result, stage / MIDDLE_FILE)
    # Both roads go on from the saved file, never from the record in memory.
    result = parser.read(stage / MIDDLE_FILE)

    first, last = job.get("start"), job.get("end")
    pages, issues = [], []
    for page in parser.pages(result):
        number = page.page_idx + 1
        if first is not None and last is not None and not first <= number <= last:
            raise ValueError(f"MinerU 返回的页码 {number} 不在请求的第 {first}–{last} 页之内")
        assets = _Assets(stage, out, number, issues)
        markdown = parser.page_markdown(result, page)
        markdown = MARKDOWN_IMAGE.sub(assets, markdown)
        markdown = HTML_IMAGE.sub(assets, markdown)
        blocks = page.model_dump().get("blocks") or []
        formulas = [
            {"latex": block["content"], "bbox": block.get("bbox"), "number": block.get("equation_number", "")}
            for block in blocks
            if block.get("type") == "equation" and isinstance(block.get("content"), str)
        ]
        pages.append({"number": number, "markdown": markdown, "formulas": formulas})

    record = {"backend": BACKEND, "seconds": time.monotonic() - started, "pages": pages}
    if issues:
        record["issues"] = issues
    child_support.atomic_json(out / PAGES_FILE, record)
    print(f"MinerU pages saved {len(pages)}", flush=True)


def main(jobfile):
    try:
        run(jobfile)
    except CudaWorkerUnavailable as error:
        print(str(error), file=sys.stderr, flush=True)
        return CUDA_RETRY_EXIT
    return None


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
