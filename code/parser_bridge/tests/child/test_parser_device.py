"""parser_device: the device record, the provider decisions and session wrappers against fake
sessions, the formula-batch routing, and the Linux CUDA overlay against fake drivers and folders."""
import contextlib
import ctypes
import importlib
import io
import os
import sys
import tempfile
import types
import unittest
from pathlib import Path
from unittest import mock

import child_paths  # noqa: F401  (module path)


def fresh():
    """The fake ONNX Runtime, the fake parser runtime and parser_device, reloaded from scratch."""
    import onnxruntime
    import parser_device
    from mineru.model.runtime import onnx

    onnxruntime = importlib.reload(onnxruntime)
    onnx = importlib.reload(onnx)
    device = importlib.reload(parser_device)
    return onnxruntime, onnx, device


class RecognitionDeviceTest(unittest.TestCase):
    def make(self, initial="正在初始化 GPU"):
        _, _, device = fresh()
        sent = []
        return device.RecognitionDevice(initial, sent.append), sent

    @staticmethod
    def message(text):
        return types.SimpleNamespace(record={"message": text})

    def test_summary_orders_labels_and_applies_the_cpu_texts(self):
        cases = [
            # initial, providers recorded, fallback, expected summary
            ("正在初始化 GPU", [], False, "正在初始化 GPU"),
            ("正在初始化 GPU", ["CPUExecutionProvider", "DmlExecutionProvider"], False, "GPU（DirectML） + CPU"),
            ("正在初始化 GPU", ["WebGpuExecutionProvider", "CUDAExecutionProvider"], False, "GPU（CUDA） + GPU（WebGPU）"),
            ("CPU", ["CPUExecutionProvider"], True, "CPU（GPU 初始化失败，已回退）"),
            ("正在初始化 GPU", ["CPUExecutionProvider", "CUDAExecutionProvider"], True, "GPU（CUDA） + CPU"),
            ("CPU", ["CPUExecutionProvider"], False, "CPU"),
            ("CPU（当前识别环境无可用 GPU 后端）", ["CPUExecutionProvider"], False, "CPU（当前识别环境无可用 GPU 后端）"),
            ("正在初始化 GPU", ["CPUExecutionProvider"], False, "CPU"),
        ]
        for initial, providers, fallback, expected in cases:
            with self.subTest(initial=initial, providers=providers, fallback=fallback):
                record, _ = self.make(initial)
                record.fallback = fallback
                for provider in providers:
                    record.record(provider)
                self.assertEqual(record.summary(), expected)

    def test_observe_records_the_first_provider_of_ready_messages_only(self):
        record, sent = self.make()
        record.observe(self.message("ONNX session ready: kind=layout, providers=['CUDAExecutionProvider', 'CPUExecutionProvider']"))
        record.observe(self.message("ONNX session ready: kind=mfr, providers=['CUDAExecutionProvider']"))
        for ignored in [
            "ONNX session ready: kind=ocr, providers=[]",
            'ONNX session ready: kind=ocr, providers=["CPUExecutionProvider"]',
            "ONNX session ready: kind=ocr, providers=['TensorrtExecutionProvider']",
            "warning: providers=['CPUExecutionProvider']",
        ]:
            record.observe(self.message(ignored))
        self.assertEqual(sent, ["GPU（CUDA）"])
        record.observe(self.message("Table ONNX ready: model=t.onnx, providers=['CPUExecutionProvider']"))
        self.assertEqual(sent, ["GPU（CUDA）", "GPU（CUDA） + CPU"])

    def test_observe_learns_why_the_cpu_runs(self):
        record, _ = self.make()
        record.observe(self.message("ONNX device selected: OnnxSelection(device='cpu', reason='none')"))
        record.observe(self.message("ONNX session ready: kind=layout, providers=['CPUExecutionProvider']"))
        self.assertEqual(record.summary(), "CPU（当前识别环境未找到兼容的显卡或驱动）")
        record.observe(self.message("layout initialization failed; using CPU"))
        self.assertTrue(record.fallback)
        self.assertEqual(record.summary(), "CPU（GPU 初始化失败，已回退）")


class ConfigureTest(unittest.TestCase):
    def setUp(self):
        patcher = mock.patch.dict(os.environ)
        patcher.start()
        self.addCleanup(patcher.stop)

    def test_decision_table(self):
        cuda, dml = "CUDAExecutionProvider", "DmlExecutionProvider"
        cases = [
            # requested, available, isolated, device variable, initial text, CUDA wrapper, formula router
            ("cpu", [cuda, "CPUExecutionProvider"], True, "cpu", "CPU", False, False),
            ("auto", ["CPUExecutionProvider"], False, "cpu", "CPU（当前识别环境无可用 GPU 后端）", False, False),
            ("native", [cuda, "CPUExecutionProvider"], False, "gpu", "正在初始化 GPU", True, True),
            ("auto", [cuda, "CPUExecutionProvider"], True, "cpu", "正在初始化 GPU", True, True),
            ("auto", [dml, "CPUExecutionProvider"], False, "gpu", "正在初始化 GPU", False, True),
            ("auto", ["WebGpuExecutionProvider"], True, "cpu", "正在初始化 GPU", False, True),
        ]
        for requested, available, isolated, variable, initial, wrapper, router in cases:
            with self.subTest(requested=requested, available=available, isolated=isolated):
                ort, runtime, device = fresh()
                ort.available = available
                own_create, own_table = runtime.create_ort_session, runtime.table_ort_session
                sent = []
                record = device.configure(requested, sent.append, isolated_cuda=isolated)
                self.assertEqual(os.environ["MINERU_MODEL_ONNX_DEVICE"], variable)
                self.assertEqual(sent, [initial])
                self.assertEqual(record.initial, initial)
                self.assertEqual(runtime.table_ort_session is not own_table, wrapper)
                self.assertEqual(runtime.create_ort_session is not own_create, wrapper or router)
                self.assertEqual(ort.preload_calls, 1 if wrapper else 0)
                self.assertEqual(runtime.logger.sinks, [(record.observe, "mineru.model.runtime", "INFO")])

    def test_the_log_sink_sees_the_parsers_runtime_only(self):
        ort, runtime, device = fresh()
        sent = []
        device.configure("cpu", sent.append)
        runtime.create_ort_session("layout.onnx", model_kind="layout")
        runtime.logger.info("ONNX session ready: kind=x, providers=['DmlExecutionProvider']")  # from this test module
        self.assertEqual(sent, ["CPU", "CPU"])


class CudaWrapperTest(unittest.TestCase):
    def setUp(self):
        self.ort, self.runtime, self.device = fresh()
        self.ort.available = ["CUDAExecutionProvider", "CPUExecutionProvider"]
        self.sent = []

    def enable(self, isolated):
        record = self.device.RecognitionDevice("正在初始化 GPU", self.sent.append)
        self.device._enable_cuda(self.ort, self.runtime, record, isolated=isolated)
        return record

    def test_ordinary_mode_outcomes(self):
        cases = [
            # CUDA outcome, request options, session expected from, fallback set
            ("cuda", {"model_kind": "layout", "intra_op_num_threads": 2}, "cuda", False),
            ("cpu", {"model_kind": "layout"}, "cuda-cpu", True),
            ("cpu", {"model_kind": "layout", "adapter": "x"}, "native", True),
            (RuntimeError("no device"), {"model_kind": "layout"}, "native", True),
            ("cuda", {}, "native", False),
        ]
        for outcome, options, source, fallback in cases:
            with self.subTest(outcome=outcome, options=options):
                self.setUp()
                self.ort.cuda_outcome = outcome
                record = self.enable(isolated=False)
                session = self.runtime.create_ort_session("models/layout.onnx", **options)
                made_by = getattr(session, "made_by", None)
                self.assertEqual(made_by or ("cuda" if session.providers[0] == "CUDAExecutionProvider" else "cuda-cpu"), source)
                self.assertEqual(record.fallback, fallback)
                if source == "cuda":
                    self.assertTrue(session.fallback_disabled)
                    self.assertEqual(session.sess_options.log_severity_level, 3)
                    self.assertEqual(session.requested[0], ("CUDAExecutionProvider", self.device.CUDA_OPTIONS))
                    self.assertEqual(self.runtime.thread_calls[-1][1:], (2, 0))
                warnings = [text for _, level, text in self.runtime.logger.records if level == "WARNING"]
                self.assertEqual(warnings, ["CUDA 初始化失败，使用本机后备设备：no device"] if isinstance(outcome, Exception) else [])

    def test_isolated_mode_raises_for_anything_but_a_cuda_session(self):
        for outcome, cause in [("cpu", "该模型的 CUDA 会话退回了 CPU"), (RuntimeError("driver gone"), "driver gone")]:
            with self.subTest(outcome=outcome):
                self.setUp()
                self.ort.cuda_outcome = outcome
                self.enable(isolated=True)
                with self.assertRaises(self.device.CudaWorkerUnavailable) as raised:
                    self.runtime.create_ort_session("models/mfr.onnx", model_kind="mfr")
                self.assertEqual(str(raised.exception), "CUDA 无法启动模型 mfr.onnx：" + cause)

    def test_table_sessions(self):
        record = self.enable(isolated=False)
        unet = self.runtime.table_ort_session("models/unet.onnx", model_kind="unet")
        self.assertEqual(unet.made_by, "native_table")
        table = self.runtime.table_ort_session("models/slanet.onnx")
        self.assertFalse(hasattr(table, "made_by"))
        self.assertEqual(self.sent, ["GPU（CUDA）"])
        self.assertIn(("parser_device", "INFO", "Table ONNX ready: model=slanet.onnx, providers=['CUDAExecutionProvider', 'CPUExecutionProvider']"),
                      self.runtime.logger.records)
        self.assertEqual(record.active, {"GPU（CUDA）"})


class FakeArray:
    """Just enough of an array for the formula router: rows, shape, slicing."""

    def __init__(self, rows, width=3):
        self.rows, self.width = list(rows), width

    shape = property(lambda self: (len(self.rows), self.width))
    ndim = property(lambda self: 2)

    def __getitem__(self, key):
        return FakeArray(self.rows[key], self.width)


def fake_numpy():
    module = types.ModuleType("numpy")
    module.concatenate = lambda parts, axis=0: FakeArray([row for part in parts for row in part.rows], parts[0].width)
    return module


class FormulaRouterTest(unittest.TestCase):
    def setUp(self):
        self.ort, self.runtime, self.device = fresh()
        numpy = mock.patch.dict(sys.modules, {"numpy": fake_numpy()})
        numpy.start()
        self.addCleanup(numpy.stop)
        self.device._route_formula_batches(self.runtime)

    def run_captured(self, call):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            result = call()
        return result, out.getvalue()

    def test_markers_follow_provider_changes(self):
        self.runtime.native_providers = ["CUDAExecutionProvider"]
        session = self.runtime.create_ort_session("models/mfr.onnx", model_kind="mfr")
        _, printed = self.run_captured(lambda: [session.run(None, {"x": FakeArray([1])}) for _ in range(2)])
        self.assertEqual(printed, "\nROVU_MODEL_DEVICE mfr GPU（CUDA）\n")
        self.runtime.native_providers = ["CPUExecutionProvider"]
        other = self.runtime.create_ort_session("models/mfr.onnx", model_kind="mfr")
        # Without a DirectML primary a request without a kind gets a plain session.
        self.assertNotEqual(type(self.runtime.create_ort_session("models/mfr.onnx")).__name__, "TailBatch")
        _, printed = self.run_captured(lambda: (other.run(None, {}), session.run(None, {})))
        self.assertEqual(printed, "\nROVU_MODEL_DEVICE mfr CPU\n\nROVU_MODEL_DEVICE mfr GPU（CUDA）\n")

    def primary(self):
        self.runtime.native_providers = ["DmlExecutionProvider"]
        primary = self.runtime.create_ort_session("models/mfr.onnx", model_kind="mfr")
        self.runtime.native_providers = ["CPUExecutionProvider"]
        tail = self.runtime.create_ort_session("models/mfr.onnx")
        self.assertEqual(type(tail).__name__, "TailBatch")
        return primary, tail

    def test_short_batches_run_padded_on_the_directml_primary(self):
        primary, tail = self.primary()
        for count, padded in [(1, [7, 7, 7, 7]), (4, [5, 6, 7, 8])]:
            with self.subTest(count=count):
                rows = padded[:count] if count == 4 else [7]
                primary.result = [FakeArray(["r1", "r2", "r3", "r4"])]
                result, printed = self.run_captured(lambda: tail.run(["out"], {"pixels": FakeArray(rows)}))
                self.assertEqual(primary.runs[-1]["pixels"].rows, padded)
                self.assertEqual([array.rows for array in result], [["r1", "r2", "r3", "r4"][:count]])
        self.assertEqual(printed, "")  # DirectML was reported at the first batch already
        self.assertIsNone(tail.cpu)

    def test_a_failed_padded_run_moves_to_the_cpu_for_good(self):
        cases = [
            ({"pixels": FakeArray([])}, None, "Unexpected formula input shape"),
            ({"pixels": FakeArray([1, 2, 3, 4, 5])}, None, "Unexpected formula input shape"),
            ({"a": FakeArray([1]), "b": FakeArray([1])}, None, "Unexpected formula input shape"),
            ({"pixels": FakeArray([1])}, [FakeArray([1, 2, 3, 4]), FakeArray([1, 2, 3, 4])], "Unexpected formula output shape"),
            ({"pixels": FakeArray([1])}, [FakeArray([1, 2, 3])], "Unexpected formula output shape"),
            ({"pixels": FakeArray([1])}, RuntimeError("device hung"), "device hung"),
        ]
        for feeds, primary_result, reason in cases:
            with self.subTest(reason=reason, feeds=list(feeds)):
                self.setUp()
                primary, tail = self.primary()
                primary.result = primary_result
                result, printed = self.run_captured(lambda: tail.run(None, feeds))
                self.assertIsNotNone(tail.cpu)
                self.assertEqual(tail.cpu.made_by, "native")
                self.assertIs(tail.cpu.runs[-1], feeds)
                self.assertIn(("parser_device", "WARNING", "DirectML 短公式批次未成功，改用 CPU：" + reason),
                              self.runtime.logger.records)
                self.assertTrue(printed.endswith("\nROVU_MODEL_DEVICE mfr CPU\n"))
                primary.result = [FakeArray([1, 2, 3, 4])]
                runs = len(primary.runs)
                self.run_captured(lambda: tail.run(None, {"pixels": FakeArray([1])}))
                self.assertEqual(len(primary.runs), runs)  # never back to the primary


class FakeDriver:
    def __init__(self, version=12000, devices=1, init=0, missing=()):
        self.version, self.devices, self.init, self.missing = version, devices, init, missing

    def __getattr__(self, name):
        if name in self.missing or name not in ("cuDriverGetVersion", "cuInit", "cuDeviceGetCount"):
            raise AttributeError(name)
        if name == "cuInit":
            return lambda flags: self.init

        def answer(pointer, value=self.version if name == "cuDriverGetVersion" else self.devices):
            pointer._obj.value = value
            return 0

        return answer


class OverlayTest(unittest.TestCase):
    def setUp(self):
        _, _, self.device = fresh()
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.root = Path(folder.name)
        self.overlay = self.root / "runtime" / "mineru-cuda"
        self.loaded = []
        for patch in (
            mock.patch.object(self.device, "_open_driver", lambda: FakeDriver()),
            mock.patch.object(self.device, "_load_library", lambda path: self.loaded.append(Path(path)) or path),
            mock.patch.dict(os.environ),
            mock.patch.object(sys, "path", list(sys.path)),
            mock.patch.dict(sys.modules),
        ):
            patch.start()
            self.addCleanup(patch.stop)
        sys.modules.pop("onnxruntime", None)

    def install(self, libraries=None, ort_inside=True, cuda=True):
        capi = self.overlay / "onnxruntime" / "capi"
        capi.mkdir(parents=True)
        (capi / "libonnxruntime_providers_cuda.so").write_bytes(b"")
        if ort_inside:
            (self.overlay / "onnxruntime" / "__init__.py").write_text(
                f"def get_available_providers():\n    return {['CUDAExecutionProvider'] if cuda else []!r} + ['CPUExecutionProvider']\n")
        for name, folder in (libraries or {name: "nvidia" for name in self.device.CUDA_LIBRARIES}).items():
            (self.overlay / folder).mkdir(parents=True, exist_ok=True)
            (self.overlay / folder / name).write_bytes(b"")

    def activate(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            try:
                return self.device.activate_cuda(self.root), out.getvalue()
            except self.device.CudaWorkerUnavailable as error:
                return error, out.getvalue()

    def test_driver_requirement(self):
        cases = [
            (FakeDriver(), True),
            (FakeDriver(version=11080), False),
            (FakeDriver(devices=0), False),
            (FakeDriver(init=100), False),
            (FakeDriver(missing=("cuInit",)), False),
        ]
        for driver, expected in cases:
            with self.subTest(version=driver.version, devices=driver.devices, init=driver.init, missing=driver.missing):
                with mock.patch.object(self.device, "_open_driver", lambda: driver):
                    self.assertEqual(self.device.has_nvidia_device(), expected)

        def missing():
            raise OSError("libcuda.so.1: cannot open shared object file")

        with mock.patch.object(self.device, "_open_driver", missing):
            self.assertFalse(self.device.has_nvidia_device())

    def test_no_overlay_or_no_device_changes_nothing(self):
        result, printed = self.activate()
        self.assertEqual((result, printed), (False, ""))
        self.install()
        with mock.patch.object(self.device, "_open_driver", lambda: FakeDriver(devices=0)):
            result, printed = self.activate()
        self.assertEqual((result, printed, self.loaded), (False, "", []))

    def test_loads_each_library_from_the_first_folder_that_holds_it(self):
        names = self.device.CUDA_LIBRARIES
        libraries = {name: "nvidia" for name in names}
        libraries["libcublas.so.12"] = "nvidia/cublas/lib"
        self.install(libraries)
        os.environ.pop("LD_LIBRARY_PATH", None)
        result, printed = self.activate()
        self.assertIs(result, True)
        self.assertEqual(printed, "ROVU_CUDA_ACTIVE\n")
        self.assertEqual(self.loaded, [self.overlay / libraries[name] / name for name in names])
        self.assertEqual(os.environ["LD_LIBRARY_PATH"], f"{self.overlay / 'nvidia'}:{self.overlay / 'nvidia/cublas/lib'}")
        self.assertEqual(self.device._dll_handles[-len(names):], self.loaded)

    def test_failures_after_the_marker_line(self):
        cases = [
            ("no cudnn", {"ort_inside": True}, "libcudnn.so.9", "CUDA 运行库未能加载：libcudnn.so.9"),
            ("no cuda provider", {"cuda": False}, None, "CUDA 运行库未能加载：CUDA provider was not loaded"),
            ("runtime elsewhere", {"ort_inside": False}, None, None),
        ]
        for name, install, drop, message in cases:
            with self.subTest(name):
                self.setUp()
                self.install(**install)
                if drop:
                    (self.overlay / "nvidia" / drop).unlink()
                if not install.get("ort_inside", True):
                    elsewhere = self.root / "elsewhere" / "onnxruntime"
                    elsewhere.mkdir(parents=True)
                    (elsewhere / "__init__.py").write_text("def get_available_providers():\n    return ['CUDAExecutionProvider']\n")
                    sys.path.append(str(elsewhere.parent))
                    message = "CUDA 运行库未能加载：CUDA provider was not loaded"
                error, printed = self.activate()
                self.assertEqual(printed, "ROVU_CUDA_ACTIVE\n")
                self.assertIsInstance(error, self.device.CudaWorkerUnavailable)
                self.assertEqual(str(error), message)

    def test_a_library_the_system_refuses(self):
        self.install()

        def refuse(path):
            raise OSError(f"{path}: invalid ELF header")

        with mock.patch.object(self.device, "_load_library", refuse):
            error, _ = self.activate()
        self.assertEqual(str(error), f"CUDA 运行库未能加载：{self.overlay / 'nvidia' / 'libcudart.so.12'}: invalid ELF header")


if __name__ == "__main__":
    unittest.main()
