"""A fake of ONNX Runtime: available providers from FAKE_ORT_PROVIDERS (comma-separated), and
sessions whose CUDA start the tests steer through `cuda_outcome`."""
import os

available = [name for name in os.environ.get("FAKE_ORT_PROVIDERS", "CPUExecutionProvider").split(",") if name]
# How a session asked for with CUDA first comes up: "cuda", "cpu" (CPU first), or an exception to raise.
cuda_outcome = "cuda"
sessions = []
preload_calls = 0


def get_available_providers():
    return list(available)


def preload_dlls():
    global preload_calls
    preload_calls += 1


class SessionOptions:
    def __init__(self):
        self.log_severity_level = 2


class InferenceSession:
    def __init__(self, path, sess_options=None, providers=None):
        names = [entry[0] if isinstance(entry, tuple) else entry for entry in providers or ["CPUExecutionProvider"]]
        if names[0] == "CUDAExecutionProvider":
            if isinstance(cuda_outcome, BaseException):
                raise cuda_outcome
            if cuda_outcome == "cpu":
                names = ["CPUExecutionProvider"]
        self.path = path
        self.sess_options = sess_options
        self.requested = providers
        self.providers = names
        self.fallback_disabled = False
        self.result = None  # what run() returns, set by a test
        self.runs = []
        sessions.append(self)

    def get_providers(self):
        return list(self.providers)

    def disable_fallback(self):
        self.fallback_disabled = True

    def run(self, outputs, feeds):
        self.runs.append(feeds)
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result
