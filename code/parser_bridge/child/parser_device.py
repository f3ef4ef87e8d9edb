"""Device choice inside the MinerU child: the private CUDA overlay, the execution providers of the
parser's ONNX Runtime sessions, and the device record that reports them to the parent.

- activate_cuda(root): loads ONNX Runtime from the installation's CUDA overlay
  (<root>/runtime/mineru-cuda) with the NVIDIA libraries preloaded, when the overlay is installed
  and the NVIDIA driver answers with a device; writes "ROVU_CUDA_ACTIVE" before loading anything.
- configure(requested, notify, isolated_cuda=...): tells the parser whether it may use a GPU
  provider, wraps its session factories (CUDA first; formula batches routed and reported), and
  attaches the device record to the parser's log.
- RecognitionDevice: the providers the sessions really run on, as one Chinese device text.

Loading this module loads neither ONNX Runtime nor any CUDA library. CudaWorkerUnavailable means
the private CUDA runtime cannot be used in this child; the child exits with CUDA_RETRY_EXIT and the
parent retries without the overlay.

This is the Linux form of the overlay: the driver is libcuda.so.1, the overlay's libraries are
shared objects, and what Windows does with DLL search folders is done by loading each CUDA library
by its full path with RTLD_GLOBAL (later loads by soname bind to those copies); LD_LIBRARY_PATH is
extended for any process the parser starts.
"""

import ctypes
import importlib
import os
import re
import sys
from pathlib import Path

CUDA_RETRY_EXIT = 78


class CudaWorkerUnavailable(RuntimeError):
    """The private CUDA runtime cannot be used in this child (a Chinese sentence)."""


# Every library handle made by activate_cuda, kept for the life of the process.
_dll_handles = []

PROVIDERS = {
    "CUDAExecutionProvider": "GPU（CUDA）",
    "DmlExecutionProvider": "GPU（DirectML）",
    "WebGpuExecutionProvider": "GPU（WebGPU）",
    "CPUExecutionProvider": "CPU",
}
GPU_PROVIDERS = ("CUDAExecutionProvider", "DmlExecutionProvider", "WebGpuExecutionProvider")

DRIVER_LIBRARY = "libcuda.so.1"
MINIMUM_DRIVER_VERSION = 12000  # CUDA 12.0
PROVIDER_MARKER = "onnxruntime/capi/libonnxruntime_providers_cuda.so"
CUDA_LIBRARIES = ("libcudart.so.12", "libcublasLt.so.12", "libcublas.so.12", "libcufft.so.11", "libcudnn.so.9")

CUDA_OPTIONS = {
    "arena_extend_strategy": "kSameAsRequested",
    "cudnn_conv_algo_search": "HEURISTIC",
    "cudnn_conv_use_max_workspace": "0",
    "use_tf32": "0",
}

FALLBACK_TEXT = "CPU（GPU 初始化失败，已回退）"
NO_COMPATIBLE_GPU_TEXT = "CPU（当前识别环境未找到兼容的显卡或驱动）"
_FIRST_PROVIDER = re.compile(r"providers=\['(\w+)'")


def _open_driver():
    # By soname: the dynamic linker's own folders, never the working folder.
    return ctypes.CDLL(DRIVER_LIBRARY)


def _load_library(path):
    return ctypes.CDLL(str(path), mode=ctypes.RTLD_GLOBAL)


def has_nvidia_device():
    """True when the NVIDIA driver (CUDA 12.0 or later) initialises and reports a device."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        driver = _open_driver()
        get_version, initialise, get_count = driver.cuDriverGetVersion, driver.cuInit, driver.cuDeviceGetCount
    except (OSError, AttributeError):
        return False
    version = ctypes.c_int(0)
    if get_version(ctypes.byref(version)) != 0 or version.value < MINIMUM_DRIVER_VERSION:
        return False
    if initialise(0) != 0:
        return False
    count = ctypes.c_int(0)
    return get_count(ctypes.byref(count)) == 0 and count.value > 0


def _library_folders(runtimes, overlay):
    """The folders the CUDA libraries are taken from, in order, those that exist."""
    nvidia = overlay / "nvidia"
    candidates = [nvidia]
    if nvidia.is_dir():  # the NVIDIA wheels' layout: nvidia/<part>/lib
        candidates += sorted(part / "lib" for part in nvidia.iterdir() if part.is_dir())
    # The CUDA libraries that ship with PyTorch in the MinerU environment's interpreter folder.
    candidates += sorted((runtimes / "python" / "lib").glob("python3*/site-packages/torch/lib"))
    return [folder for folder in candidates if folder.is_dir()]


def activate_cuda(root):
    """Loads ONNX Runtime from the CUDA overlay of the installation `root`; see the module text."""
    runtimes = Path(root) / "runtime"
    overlay = runtimes / "mineru-cuda"
    if not (overlay / PROVIDER_MARKER).is_file():
        return False
    if not has_nvidia_device():
        return False
    print("ROVU_CUDA_ACTIVE", flush=True)
    folders = _library_folders(runtimes, overlay)
    try:
        # An empty entry would stand for the working folder: an unset variable adds none.
        previous = os.environ.get("LD_LIBRARY_PATH", "")
        os.environ["LD_LIBRARY_PATH"] = os.pathsep.join([str(folder) for folder in folders] + ([previous] if previous else []))
        for name in CUDA_LIBRARIES:
            found = next((folder / name for folder in folders if (folder / name).is_file()), None)
            if found is None:
                raise FileNotFoundError(name)
            _dll_handles.append(_load_library(found))
        sys.path.insert(0, str(overlay))
        ort = importlib.import_module("onnxruntime")
        location = Path(ort.__file__).resolve()
        if not location.is_relative_to(overlay.resolve()) or "CUDAExecutionProvider" not in ort.get_available_providers():
            raise RuntimeError("CUDA provider was not loaded")
        return True
    except (OSError, RuntimeError, ImportError) as error:
        raise CudaWorkerUnavailable("CUDA 运行库未能加载：" + str(error)) from error


class RecognitionDevice:
    """The execution providers the parser's sessions run on, summarised for the user."""

    def __init__(self, initial, notify):
        self.initial = initial
        self.notify = notify
        self.active = set()
        self.fallback = False
        self.cpu_reason = initial if initial.startswith("CPU") else ""

    def observe(self, message):
        """A sink of the parser's log: reads the providers of newly opened sessions."""
        text = message.record["message"]
        if "initialization failed; using CPU" in text:
            self.fallback = True
        if not self.cpu_reason and text.startswith("ONNX device selected: OnnxSelection(device='cpu'"):
            self.cpu_reason = NO_COMPATIBLE_GPU_TEXT
        if not (text.startswith("ONNX session ready:") or text.startswith("Table ONNX ready:")):
            return
        match = _FIRST_PROVIDER.search(text)
        if match:
            self.record(match.group(1))

    def record(self, provider):
        label = PROVIDERS.get(provider)
        if label is None or label in self.active:
            return
        self.active.add(label)
        self.notify(self.summary())

    def summary(self):
        if not self.active:
            return self.initial
        if self.active == {"CPU"}:
            if self.fallback:
                return FALLBACK_TEXT
            if self.cpu_reason:
                return self.cpu_reason
        return " + ".join(sorted(self.active, key=lambda label: (label == "CPU", label)))


def _print_line(text):
    print(text, flush=True)


def _provider_list_text(providers):
    return "[" + ", ".join("'" + name + "'" for name in providers) + "]"


def configure(requested="auto", notify=_print_line, *, isolated_cuda=False):
    """Chooses the parser's device and wraps its session factories; returns the device record."""
    import onnxruntime as ort
    from mineru.model.runtime import onnx as runtime

    providers = list(ort.get_available_providers())
    gpu = requested != "cpu" and any(name in providers for name in GPU_PROVIDERS)
    # In isolated mode only the sessions opened through the overlay run on the GPU.
    os.environ["MINERU_MODEL_ONNX_DEVICE"] = "gpu" if gpu and not isolated_cuda else "cpu"
    if gpu:
        initial = "正在初始化 GPU"
    elif requested == "cpu":
        initial = "CPU"
    else:
        initial = "CPU（当前识别环境无可用 GPU 后端）"
    device = RecognitionDevice(initial, notify)
    if gpu:
        if "CUDAExecutionProvider" in providers:
            _enable_cuda(ort, runtime, device, isolated=isolated_cuda)
        _route_formula_batches(runtime)
    runtime.logger.add(device.observe, filter="mineru.model.runtime", level="INFO")
    notify(initial)
    return device


def _enable_cuda(ort, runtime, device, *, isolated=False):
    """Model sessions with a kind, and table sessions other than "unet", try CUDA first."""
    native = runtime.create_ort_session
    native_table = runtime.table_ort_session
    preload = getattr(ort, "preload_dlls", None)
    if preload is not None:
        try:
            preload()
        except (OSError, RuntimeError):
            pass

    def try_cuda(model_path, options):
        session_options = options.get("sess_options") or ort.SessionOptions()
        runtime.configure_ort_threads(
            session_options,
            intra_op_num_threads=options.get("intra_op_num_threads", 0),
            inter_op_num_threads=options.get("inter_op_num_threads", 0),
        )
        try:
            session_options.log_severity_level = 3
            session = ort.InferenceSession(
                model_path,
                sess_options=session_options,
                providers=[("CUDAExecutionProvider", dict(CUDA_OPTIONS)), "CPUExecutionProvider"],
            )
            if session.get_providers()[:1] == ["CUDAExecutionProvider"]:
                session.disable_fallback()
                return session
            if isolated:
                raise CudaWorkerUnavailable("该模型的 CUDA 会话退回了 CPU")
            if options.get("adapter") is None:
                device.fallback = True
                return session
        except Exception as error:
            if isolated:
                raise CudaWorkerUnavailable(
                    "CUDA 无法启动模型 " + os.path.basename(str(model_path)) + "：" + str(error)
                ) from error
            runtime.logger.warning("CUDA 初始化失败，使用本机后备设备：{}", error)
        device.fallback = True
        return None

    def create(model_path, **options):
        if options.get("model_kind"):
            session = try_cuda(model_path, options)
            if session is not None:
                return session
        return native(model_path, **options)

    def table(model_path, **options):
        if options.get("model_kind") != "unet":
            session = try_cuda(model_path, options)
            if session is not None:
                providers = session.get_providers()
                runtime.logger.info(
                    "Table ONNX ready: model={}, providers={}",
                    os.path.basename(str(model_path)),
                    _provider_list_text(providers),
                )
                device.record(providers[0])
                return session
        return native_table(model_path, **options)

    runtime.create_ort_session = create
    runtime.table_ort_session = table


def _route_formula_batches(runtime):
    """Reports the formula model's provider on each change; short batches of a DirectML primary
    run padded on it (TailBatch), and on the CPU for good after a failure."""
    native = runtime.create_ort_session
    primaries = {}
    last = [None]

    def report(provider):
        if provider != last[0]:
            sys.stdout.write("\nROVU_MODEL_DEVICE mfr " + PROVIDERS.get(provider, provider) + "\n")
            sys.stdout.flush()
            last[0] = provider

    class TailBatch:
        def __init__(self, gpu, model_path, options):
            self.gpu = gpu
            self.path = model_path
            self.options = options
            self.cpu = None

        def _padded(self, outputs, feeds):
            import numpy
            from mineru.model.mfr import pp_formulanet_plus_m_onnx as formula

            size = formula.CPU_BATCH_SIZE
            name, batch = next(iter(feeds.items()))
            count = batch.shape[0]
            if len(feeds) != 1 or not 0 < count <= size:
                raise ValueError("Unexpected formula input shape")
            padded = numpy.concatenate([batch] + [batch[-1:]] * (size - count), axis=0)
            result = self.gpu.run(outputs, {name: padded})
            if len(result) != 1 or result[0].ndim != 2 or result[0].shape[0] != size:
                raise ValueError("Unexpected formula output shape")
            return [array[:count] for array in result]

        def run(self, outputs, feeds):
            if self.cpu is None:
                try:
                    return self._padded(outputs, feeds)
                except Exception as error:
                    runtime.logger.warning("DirectML 短公式批次未成功，改用 CPU：{}", error)
                    self.cpu = native(self.path, **self.options)
            report(self.cpu.get_providers()[0])
            return self.cpu.run(outputs, feeds)

    def create(model_path, **options):
        if model_path in primaries and not options.get("model_kind"):
            return TailBatch(primaries[model_path], model_path, options)
        session = native(model_path, **options)
        if options.get("model_kind") == "mfr":
            provider = session.get_providers()[0]
            if provider == "DmlExecutionProvider":
                primaries[model_path] = session
            previous_run = session.run

            def run_batch(*args, **kwargs):
                report(provider)
                return previous_run(*args, **kwargs)

            session.run = run_batch
        return session

    runtime.create_ort_session = create
