"""A fake of the parser's ONNX runtime module: its two session factories, its thread setting and
its log facility (sinks filtered by module name and level, brace placeholders)."""
import sys

import onnxruntime

LEVELS = {"DEBUG": 10, "INFO": 20, "WARNING": 30, "ERROR": 40}


class _Message(str):
    def __new__(cls, text, record):
        value = super().__new__(cls, text)
        value.record = record
        return value


class _Logger:
    def __init__(self):
        self.sinks = []
        self.records = []  # (module name, level, text) of every message

    def add(self, sink, filter=None, level="DEBUG"):
        self.sinks.append((sink, filter, level))
        return len(self.sinks)

    def _emit(self, level, message, *args):
        name = sys._getframe(2).f_globals.get("__name__", "")
        text = message.format(*args)
        self.records.append((name, level, text))
        for sink, prefix, lowest in self.sinks:
            if prefix and not (name == prefix or name.startswith(prefix + ".")):
                continue
            if LEVELS[level] < LEVELS[lowest]:
                continue
            sink(_Message(text, {"message": text, "name": name, "level": level}))

    def debug(self, message, *args):
        self._emit("DEBUG", message, *args)

    def info(self, message, *args):
        self._emit("INFO", message, *args)

    def warning(self, message, *args):
        self._emit("WARNING", message, *args)


logger = _Logger()
# The providers the parser's own factories open sessions with.
native_providers = ["CPUExecutionProvider"]
thread_calls = []


def _open(model_path, made_by, options):
    session = onnxruntime.InferenceSession(model_path, providers=list(native_providers))
    session.made_by = made_by
    session.options = options
    logger.info("ONNX session ready: kind={}, providers={}", options.get("model_kind") or "none", session.get_providers())
    return session


def create_ort_session(model_path, **options):
    return _open(model_path, "native", options)


def table_ort_session(model_path, **options):
    return _open(model_path, "native_table", options)


def configure_ort_threads(session_options, intra_op_num_threads=0, inter_op_num_threads=0):
    thread_calls.append((session_options, intra_op_num_threads, inter_op_num_threads))
