"""The fake parser: parse() builds its intermediate record from the scenario file named by
FAKE_MINERU_SCENARIO and notes each call (arguments, the parser's environment, whether the network
was banned) as one JSON line in FAKE_MINERU_CALLS.

Scenario keys: "middle" ({"pdf_info": [{"page_idx", "blocks": [{"type", "content", "spans", and
optionally "bbox", "equation_number"}]}]}), "images" (name -> text written as the image's bytes),
"print" (lines written to standard output), "sessions" (model sessions opened through the
runtime's factory: {"path", "options"}), "error" (a message to fail with)."""
import json
import os
import sys

from pydantic import BaseModel

ENVIRONMENT = (
    "MINERU_HOME", "MINERU_MODEL_BASE_DIR", "MINERU_MODEL_SOURCE", "MINERU_MODEL_SMALL_BACKEND",
    "MINERU_TELEMETRY_DISABLED", "HF_HUB_OFFLINE", "MODELSCOPE_OFFLINE", "DO_NOT_TRACK",
    "MINERU_PROCESSING_WINDOW_SIZE", "MINERU_MODEL_ONNX_DEVICE",
)


class Span(BaseModel):
    type: str = "text"
    content: object = ""


class Block(BaseModel):
    type: str = "text"
    content: object = ""
    spans: list = []


class Page(BaseModel):
    page_idx: int = 0
    blocks: list = []


class Middle(BaseModel):
    pdf_info: list = []
    version: str = "fake"


def _middle(data):
    pages = []
    for page in data.get("pdf_info", []):
        blocks = []
        for block in page.get("blocks", []):
            block = dict(block)
            block["spans"] = [Span(**span) for span in block.get("spans", [])]
            blocks.append(Block(**block))
        pages.append(Page(page_idx=page.get("page_idx", 0), blocks=blocks))
    return Middle(pdf_info=pages, version=data.get("version", "fake"))


def _render(block):
    if block.type == "equation":
        return "$$\n" + str(block.content) + "\n$$"
    if block.spans:
        return "".join(span.content if span.type == "text" else "$" + span.content + "$" for span in block.spans)
    return str(block.content)


class ParseResult:
    def __init__(self, middle_json, images=None):
        self.middle_json = middle_json
        self.images = images or {}

    def to_markdown(self):
        return "\n\n".join(_render(block) for page in self.middle_json.pdf_info for block in page.blocks)

    def to_json(self):
        return json.dumps(self.middle_json.model_dump(), ensure_ascii=False)

    @classmethod
    def from_json(cls, text):
        return cls(_middle(json.loads(text)))

    def save(self, writer):
        writer.write("middle_json.json", self.to_json().encode("utf-8"))
        for name, data in self.images.items():
            writer.write(name, data.encode("utf-8"))


def _note(call):
    path = os.environ.get("FAKE_MINERU_CALLS")
    if path:
        with open(path, "a", encoding="utf-8") as handle:
            handle.write(json.dumps(call, ensure_ascii=False) + "\n")


def parse(source, *, tier, page_range, image_analysis):
    import child_support

    with open(os.environ["FAKE_MINERU_SCENARIO"], encoding="utf-8") as handle:
        scenario = json.load(handle)
    _note({
        "source": source, "tier": tier, "page_range": page_range, "image_analysis": image_analysis,
        "environment": {name: os.environ.get(name) for name in ENVIRONMENT},
        "network_prohibited": child_support.network_prohibited(),
    })
    if "sessions" in scenario:
        from mineru.model.runtime import onnx as runtime

        for session in scenario["sessions"]:
            runtime.create_ort_session(session["path"], **session.get("options", {}))
    for line in scenario.get("print", []):
        print(line, flush=True)
    if "error" in scenario:
        raise RuntimeError(scenario["error"])
    return ParseResult(_middle(scenario.get("middle", {})), scenario.get("images", {}))
