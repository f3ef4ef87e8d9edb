"""parser_worker, the MinerU child, run as the bridge runs it (python -u parser_worker.py <job>)
against the fake `mineru` package: the pages file, equation clean-up, images, reuse, failures."""
import contextlib
import hashlib
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import child_paths

RAW_EQUATION = "$$ a  =\n\n b $$"
CLEAN_EQUATION = "a = b"


def scenario_pages():
    """Two pages of a range 3..4: text with inline math, display equations, images of every kind."""
    stem = "figure-with-a-rather-long-name-that-goes-on"
    return {
        "middle": {"pdf_info": [
            {"page_idx": 2, "blocks": [
                {"type": "text", "spans": [{"type": "text", "content": "Let "},
                                           {"type": "equation_inline", "content": " x  +\n y "},
                                           {"type": "text", "content": " hold."}]},
                {"type": "equation", "content": RAW_EQUATION, "bbox": [1, 2, 3, 4], "equation_number": "(1)"},
                {"type": "equation", "content": "\\[ c \\]"},
                {"type": "equation", "content": 7},
                {"type": "image", "content": f"![Figure 1](images/{stem}.JPG) and ![same](<images/{stem}.JPG>)"},
                {"type": "image", "content": "<IMG class='x' SRC='images/b.png'>"},
            ]},
            {"page_idx": 3, "blocks": [
                {"type": "text", "content": "No formulas here."},
                {"type": "image", "content": "![inline](data:image/png;base64,iVBORw0KGgo=)"},
                {"type": "text", "content": "Literal ![x](nothing.png) and ![up](../job.json)"},
            ]},
        ]},
        "images": {f"images/{stem}.JPG": "jpeg bytes", "images/b.png": "png bytes"},
        "print": ["Layout Predict: 100%|██████████| 2/2 [00:01<00:00,  1.50it/s]"],
    }


class Child:
    """A cache folder, a job file and one run of the child as a process of its own."""

    def __init__(self, test, scenario, **job):
        folder = tempfile.TemporaryDirectory()
        test.addCleanup(folder.cleanup)
        self.base = Path(folder.name)
        self.out = self.base / "cache"
        self.job = {"source": str(self.base / "paper.pdf"), "start": 3, "end": 4, "output": str(self.out),
                    "model_root": str(self.base / "models")}
        self.job.update(job)
        self.job = {key: value for key, value in self.job.items() if value is not None}
        (self.base / "scenario.json").write_text(json.dumps(scenario), encoding="utf-8")

    def run(self, **environment):
        (self.base / "job.json").write_text(json.dumps(self.job), encoding="utf-8")
        env = dict(os.environ, PYTHONPATH=str(child_paths.FAKE), ROVUQX_ROOT=str(self.base / "root"),
                   ROVUQX_PROJECT_ROOT=str(self.base / "install"), FAKE_MINERU_SCENARIO=str(self.base / "scenario.json"),
                   FAKE_MINERU_CALLS=str(self.base / "calls.jsonl"), PYTHONDONTWRITEBYTECODE="1")
        env.pop("MINERU_PROCESSING_WINDOW_SIZE", None)
        env.update(environment)
        return subprocess.run([sys.executable, "-u", str(child_paths.CHILD / "parser_worker.py"), str(self.base / "job.json")],
                              env=env, capture_output=True, text=True, timeout=60)

    def calls(self):
        path = self.base / "calls.jsonl"
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()] if path.exists() else []

    def pages(self):
        return json.loads((self.out / "mineru-pages.json").read_text(encoding="utf-8"))


def copy_name(stem, suffix, data):
    return "mineru-" + stem[:32] + "-" + hashlib.sha256(data.encode()).hexdigest()[:12] + suffix


class PagesFileTest(unittest.TestCase):
    def test_pages_file_images_and_clean_equations(self):
        child = Child(self, scenario_pages())
        done = child.run(MINERU_PROCESSING_WINDOW_SIZE="3", HF_HUB_OFFLINE="0")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines()[-1], "MinerU pages saved 2")
        self.assertIn("ROVU_DEVICE CPU（当前识别环境无可用 GPU 后端）\n", done.stdout)
        self.assertNotIn("ROVU_CUDA_ACTIVE", done.stdout)

        data = child.pages()
        self.assertEqual(list(data), ["backend", "seconds", "pages", "issues"])
        self.assertEqual(data["backend"], "MinerU 4.1.7 basic / ONNX / PP-FormulaNet Plus-M")
        self.assertIsInstance(data["seconds"], float)
        figure = copy_name("figure-with-a-rather-long-name-that-goes-on", ".JPG", "jpeg bytes")
        small = copy_name("b", ".png", "png bytes")
        self.assertEqual(data["pages"], [
            {"number": 3,
             "markdown": "Let $x + y$ hold.\n\n$$\na = b\n$$\n\n$$\nc\n$$\n\n$$\n7\n$$\n\n"
                         f"![Figure 1]({figure}) and ![same]({figure})\n\n<IMG class='x' SRC='{small}'>",
             "formulas": [{"latex": CLEAN_EQUATION, "bbox": [1, 2, 3, 4], "number": "(1)"},
                          {"latex": "c", "bbox": None, "number": ""}]},
            {"number": 4,
             "markdown": "No formulas here.\n\n![inline](data:image/png;base64,iVBORw0KGgo=)\n\n"
                         "Literal ![x](nothing.png) and ![up](../job.json)",
             "formulas": []},
        ])
        self.assertEqual([list(page) for page in data["pages"]], [["number", "markdown", "formulas"]] * 2)
        self.assertEqual(data["issues"], [
            {"page": 4, "type": "mineru-image-unresolved",
             "detail": "MinerU 页面中的图片引用未在解析结果中找到，已原样保留：" + name}
            for name in ("data:image/png;base64,iVBORw0KGgo=", "nothing.png", "../job.json")
        ])
        self.assertEqual((child.out / figure).read_text(), "jpeg bytes")
        self.assertEqual(sorted(path.name for path in child.out.iterdir() if path.name.startswith("mineru-")),
                         sorted([figure, small, "mineru-pages.json", "mineru-source"]))
        saved = (child.out / "mineru-source" / "middle_json.json").read_text(encoding="utf-8")
        self.assertIn('{"type": "equation_inline", "content": "x + y"}', saved)  # inline math cleaned too
        self.assertIn('{"type": "equation", "content": "a = b"', saved)

        [call] = child.calls()
        self.assertEqual((call["tier"], call["page_range"], call["image_analysis"]), ("basic", "3-4", False))
        self.assertTrue(call["network_prohibited"])
        self.assertEqual(call["environment"], {
            "MINERU_HOME": str(child.base / "root" / "work" / "mineru-state"),
            "MINERU_MODEL_BASE_DIR": str(child.base / "models"), "MINERU_MODEL_SOURCE": "local",
            "MINERU_MODEL_SMALL_BACKEND": "onnx", "MINERU_TELEMETRY_DISABLED": "1", "HF_HUB_OFFLINE": "1",
            "MODELSCOPE_OFFLINE": "1", "DO_NOT_TRACK": "1", "MINERU_PROCESSING_WINDOW_SIZE": "3",
            "MINERU_MODEL_ONNX_DEVICE": "cpu"})

    def test_an_existing_copy_is_left_alone_and_the_window_size_defaults_to_8(self):
        child = Child(self, scenario_pages())
        child.out.mkdir()
        figure = copy_name("figure-with-a-rather-long-name-that-goes-on", ".JPG", "jpeg bytes")
        (child.out / figure).write_text("already here")
        done = child.run()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((child.out / figure).read_text(), "already here")
        self.assertEqual(child.calls()[0]["environment"]["MINERU_PROCESSING_WINDOW_SIZE"], "8")

    def test_an_empty_page_list(self):
        child = Child(self, {"middle": {"pdf_info": []}})
        done = child.run()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines()[-1], "MinerU pages saved 0")
        self.assertEqual(list(child.pages()), ["backend", "seconds", "pages"])
        self.assertEqual(child.pages()["pages"], [])

    def test_reuse_of_an_earlier_parse(self):
        child = Child(self, {"error": "the parser must not run"})
        earlier = child.base / "earlier" / "mineru-source"
        (earlier / "images").mkdir(parents=True)
        (earlier / "images" / "b.png").write_text("png bytes")
        middle = {"pdf_info": [{"page_idx": 3, "blocks": [
            {"type": "equation", "content": RAW_EQUATION, "equation_number": "(2)"},
            {"type": "image", "content": "![b](images/b.png)"}]}], "version": "earlier"}
        (earlier / "middle_json.json").write_text(json.dumps(middle), encoding="utf-8")
        child.job["reuse_directory"] = str(earlier)
        done = child.run()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("ROVU_DEVICE", done.stdout)
        self.assertEqual(child.calls(), [])
        self.assertEqual(child.pages()["pages"], [{
            "number": 4, "markdown": f"$$\n{CLEAN_EQUATION}\n$$\n\n![b]({copy_name('b', '.png', 'png bytes')})",
            "formulas": [{"latex": CLEAN_EQUATION, "bbox": None, "number": "(2)"}]}])
        stored = json.loads((child.out / "mineru-source" / "middle_json.json").read_text(encoding="utf-8"))
        self.assertEqual(stored["pdf_info"][0]["blocks"][0]["content"], CLEAN_EQUATION)
        self.assertEqual(json.loads((earlier / "middle_json.json").read_text())["pdf_info"][0]["blocks"][0]["content"], RAW_EQUATION)

    def test_failures_exit_with_status_1_and_write_no_pages_file(self):
        out_of_range = {"middle": {"pdf_info": [{"page_idx": 2}, {"page_idx": 9}]}}
        cases = [
            ("no output", {"output": None}, {}, "KeyError: 'output'"),
            ("model root not text", {"model_root": 5}, {}, "MinerU 任务文件的 model_root 不是文本：5"),
            ("no source", {"source": None}, {}, "KeyError: 'source'"),
            ("parser error", {}, {"error": "layout model crashed"}, "RuntimeError: layout model crashed"),
            ("page outside the range", {}, out_of_range, "MinerU 返回的页码 10 不在请求的第 3–4 页之内"),
        ]
        for name, job, scenario, message in cases:
            with self.subTest(name):
                child = Child(self, scenario, **job)
                done = child.run()
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(message, done.stderr)
                self.assertIn("Traceback", done.stderr)
                self.assertFalse((child.out / "mineru-pages.json").exists())


class DeviceStepTest(unittest.TestCase):
    """The device step in the test process, with the overlay and the configuration stubbed."""

    def setUp(self):
        import parser_worker

        self.worker = parser_worker
        for patch in (mock.patch.dict(os.environ), mock.patch("child_support.prohibit_external_network")):
            patch.start()
            self.addCleanup(patch.stop)

    def run_child(self, child):
        (child.base / "job.json").write_text(json.dumps(child.job), encoding="utf-8")
        os.environ.update(ROVUQX_ROOT=str(child.base / "root"), ROVUQX_PROJECT_ROOT=str(child.base / "install"),
                          FAKE_MINERU_SCENARIO=str(child.base / "scenario.json"))
        err = io.StringIO()
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(err):
            status = self.worker.main(str(child.base / "job.json"))
        return status, err.getvalue()

    def test_only_auto_tries_the_overlay(self):
        for device, overlay_tried in [(None, True), ("auto", True), ("native", False), ("cpu", False)]:
            with self.subTest(device=device):
                child = Child(self, {"middle": {"pdf_info": []}}, device=device)
                with mock.patch.object(self.worker, "activate_cuda", return_value=True) as activate, \
                        mock.patch.object(self.worker, "configure") as configure:
                    status, _ = self.run_child(child)
                self.assertIsNone(status)
                self.assertEqual(activate.call_args_list, [mock.call(child.base / "install")] if overlay_tried else [])
                self.assertEqual(configure.call_args.args[0], device or "auto")
                self.assertEqual(configure.call_args.kwargs, {"isolated_cuda": overlay_tried})

    def test_an_unusable_cuda_runtime_exits_with_78(self):
        child = Child(self, {"middle": {"pdf_info": []}})
        unusable = self.worker.CudaWorkerUnavailable("CUDA 运行库未能加载：libcudnn.so.9")
        with mock.patch.object(self.worker, "activate_cuda", side_effect=unusable):
            status, err = self.run_child(child)
        self.assertEqual(status, 78)
        self.assertEqual(err, "CUDA 运行库未能加载：libcudnn.so.9\n")
        self.assertFalse((child.out / "mineru-pages.json").exists())


class NetworkBanTest(unittest.TestCase):
    def test_only_loopback_and_local_sockets_stay_usable(self):
        import socket

        import child_support

        attempts = []
        with mock.patch.object(socket.socket, "connect", lambda sock, address: attempts.append(address)), \
                mock.patch.object(socket.socket, "connect_ex", socket.socket.connect_ex), \
                mock.patch.object(socket, "getaddrinfo", lambda host, *rest, **named: attempts.append(host) or []), \
                mock.patch.object(child_support, "_prohibited", False):
            child_support.prohibit_external_network()
            for host in ("127.0.0.1", "localhost", "::1"):
                family = socket.AF_INET6 if ":" in host else socket.AF_INET
                with socket.socket(family, socket.SOCK_STREAM) as sock:
                    sock.connect((host, 9))
            socket.getaddrinfo("localhost", 80)
            for host in ("192.0.2.1", "example.org", "::ffff:192.0.2.1"):
                with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as sock:
                    with self.assertRaises(PermissionError) as raised:
                        sock.connect((host, 80))
                    self.assertEqual(str(raised.exception), "MinerU 子进程禁止访问外部网络：" + host)
            with self.assertRaises(PermissionError):
                socket.getaddrinfo("example.org", 443)
        self.assertEqual(attempts, [("127.0.0.1", 9), ("localhost", 9), ("::1", 9), "localhost"])


class SanitizeTexTest(unittest.TestCase):
    def test_table(self):
        import child_support

        for raw, clean in [
            ("  x^2  ", "x^2"),
            ("$$ a\n\n+ b $$", "a + b"),
            ("\\[ \\frac{1}{2} \\]", "\\frac{1}{2}"),
            ("\\(y\\)", "y"),
            ("$a$ + $b$", "$a$ + $b$"),
            ("\\begin{aligned} a &= b \\\\\n c &= d \\end{aligned}", "\\begin{aligned} a &= b \\\\ c &= d \\end{aligned}"),
        ]:
            with self.subTest(raw=raw):
                self.assertEqual(child_support.sanitize_tex(raw), clean)


if __name__ == "__main__":
    unittest.main()
