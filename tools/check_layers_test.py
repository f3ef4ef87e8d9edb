#!/usr/bin/env python3
"""Plants each fault that check_layers.py must catch in a scratch copy of the tree (its CMakeLists
and sources) and checks that the checker fails naming it, that look-alikes of the faults leave its
report as it is, and that it passes on the copy as it stands. Each plant runs alone on its copy;
a few copies run side by side, each put back as it was after a plant.

Usage: check_layers_test.py [source-root]
"""
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

TOOLS = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(TOOLS, "check_layers.py")
ROOT = os.path.abspath(os.path.join(TOOLS, ".."))
LAYER_FOLDERS = ("base", "platform", "code", "runtime", "shell", "shell_update_support", "shell_update_client",
                 "printing", "update_helper")
KEEP = (".h", ".hpp", ".c", ".cc", ".cpp")
COPIES = max(1, min(4, os.cpu_count() or 1))
# root -> {file changed by a plant: its text before, or None for a file the plant made}
ORIGINALS = {}


def copy_tree(source, target):
    """The files the checker reads: the top CMakeLists.txt and, under the layers, every
    CMakeLists.txt and source file."""
    shutil.copy(os.path.join(source, "CMakeLists.txt"), target)
    for top in LAYER_FOLDERS:
        for folder, dirs, names in os.walk(os.path.join(source, top)):
            dirs[:] = [d for d in dirs if not d.startswith(".")]
            rel = os.path.relpath(folder, source)
            for name in names:
                if name == "CMakeLists.txt" or name.endswith(KEEP):
                    os.makedirs(os.path.join(target, rel), exist_ok=True)
                    shutil.copy(os.path.join(folder, name), os.path.join(target, rel, name))


def remember(root, path):
    """Keeps the text of `path` before a plant first changes it, for restore()."""
    full = os.path.join(root, path)
    changed = ORIGINALS.setdefault(root, {})
    if full not in changed:
        if os.path.exists(full):
            with open(full, encoding="utf-8") as f:
                changed[full] = f.read()
        else:
            changed[full] = None
    return full


def restore(root):
    """Puts back every file the plants changed in the copy at `root`."""
    for full, text in ORIGINALS.pop(root, {}).items():
        if text is None:
            os.remove(full)
        else:
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)


def edit(root, path, old, new):
    full = remember(root, path)
    with open(full, encoding="utf-8") as f:
        text = f.read()
    if old not in text:
        raise AssertionError(f"{path} no longer holds {old!r}: choose another place to plant")
    with open(full, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new, 1))


def write(root, path, text):
    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
    with open(remember(root, path), "w", encoding="utf-8") as f:
        f.write(text)


def append(root, path, text):
    with open(remember(root, path), "a", encoding="utf-8") as f:
        f.write(text)


def move_line(root, line, after):
    """Moves the top CMakeLists.txt line `line` to just after the line `after`."""
    edit(root, "CMakeLists.txt", f"  {line}\n", "")
    edit(root, "CMakeLists.txt", f"  {after}\n", f"  {after}\n  {line}\n")


def cycle_by_declaration(root):
    edit(root, "code/weights_identities/CMakeLists.txt", "PUBLIC_DEPS rovuqx_base rovuqx_settings)",
         "PUBLIC_DEPS rovuqx_base rovuqx_settings rovuqx_weights_registry)")


def cycle_by_include(root):
    edit(root, "code/engine_text/math_code.cpp", '#include "code/engine_text/engine_text_internal.h"\n',
         '#include "code/engine_text/engine_text_internal.h"\n#include "code/engine/engine.h"\n')


def foreign_internal_header(root):
    # marian_runner declares engine_models, so only the internal header is at fault.
    edit(root, "code/marian_runner/marian_load.cpp", '#include "code/marian_runner/marian_runner.h"\n',
         '#include "code/marian_runner/marian_runner.h"\n#include "code/engine_models/engine_models_internal.h"\n')


def relative_foreign_internal_header(root):
    edit(root, "code/marian_runner/marian_load.cpp", '#include "code/marian_runner/marian_runner.h"\n',
         '#include "code/marian_runner/marian_runner.h"\n#include "../engine_models/engine_models_internal.h"\n')


def unlinked_library(root):
    write(root, "code/orphan/CMakeLists.txt", "rovuqx_module(orphan SOURCES orphan.cpp PUBLIC_DEPS rovuqx_base)\n")
    write(root, "code/orphan/orphan.h", "#pragma once\nint orphan();\n")
    write(root, "code/orphan/orphan.cpp", '#include "code/orphan/orphan.h"\nint orphan() { return 0; }\n')
    edit(root, "CMakeLists.txt", "  add_subdirectory(runtime)\n", "  add_subdirectory(code/orphan)\n  add_subdirectory(runtime)\n")


def lower_layer_after_higher(root):
    move_line(root, "add_subdirectory(platform/pdf)", "add_subdirectory(code/engine)")


def library_before_its_dependency(root):
    move_line(root, "add_subdirectory(code/engine_text)", "add_subdirectory(code/engine)")


def folder_left_out(root):
    edit(root, "CMakeLists.txt", "  add_subdirectory(code/region_cutouts)\n", "")


def os_header_outside_base(root):
    edit(root, "code/gguf_census/gguf_census.cpp", "#include <algorithm>\n", "#include <unistd.h>\n#include <algorithm>\n")


def plant_in_quality(line):
    """A plant that puts `line` at the top of the quality module's namespace."""
    def plant(root):
        edit(root, "platform/outside/quality/quality.cpp", "namespace rovuqx::quality {\n",
             "namespace rovuqx::quality {\n" + line + "\n")
    plant.__name__ = "in quality.cpp: " + line
    return plant


def plant_in_census(text):
    """A plant that appends `text` to gguf_census.cpp, a module that declares no other detail."""
    def plant(root):
        append(root, "code/gguf_census/gguf_census.cpp", "\n" + text + "\n")
    plant.__name__ = "in gguf_census.cpp: " + text
    return plant


REAL_CLOCK_PLANTS = [
    "using Steady = std::chrono::steady_clock;",
    "typedef std::chrono::system_clock Wall;",
    "const auto started = std::chrono::steady_clock::now();",
    "long stamp() { return static_cast<long>(time(nullptr)); }",
    "long stamp() { return static_cast<long>(std::time(nullptr)); }",
    "long stamp() { timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec; }",
    "void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }",
]
TIMED_WAIT_PLANTS = [
    "void idle(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) { cv.wait_for(lock, std::chrono::seconds(1)); }",
    "void idle(std::condition_variable* cv, std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point t) {"
    " cv->wait_until(lock, t, [] { return false; }); }",
]
DETAIL_PLANTS = [
    ("namespace rovuqx::gguf_census { bool plain(const pdf::Document& d) { return engine::detail::plain_prose(d, 1, 1); } }",
     "engine::detail::plain_prose"),
    ("namespace rovuqx::gguf_census { namespace pt = paper_translation; bool even(std::string_view t) {"
     " return pt::detail::numbers(t).total() % 2 == 0; } }", "paper_translation::detail::numbers"),
    ("namespace rovuqx::engine { bool plain(const pdf::Document& d) { return detail::plain_prose(d, 1, 1); } }",
     "engine::detail::plain_prose"),
    ("namespace rovuqx::gguf_census { using namespace rovuqx::remote_models::detail; }", "remote_models::detail"),
]


def windows_program_includes_worker(root):
    edit(root, "shell_update_support/shell_update_support.cpp", '#include "base/errors.h"\n',
         '#include "base/errors.h"\n#include "platform/settings/settings.h"\n')


def worker_includes_windows_program(root):
    edit(root, "code/gguf_census/gguf_census.cpp", "#include <algorithm>\n",
         '#include <algorithm>\n#include "update_helper/update_helper.h"\n')


def os_header_in_base_header(root):
    edit(root, "base/url.h", "#pragma once\n", "#pragma once\n#include <windows.h>\n")

# Look-alikes that break no rule: the checker's report stays as it is on the unplanted copy.
HARMLESS_PLANTS = [
    plant_in_quality("using Stamp = std::chrono::system_clock::time_point;"),
    plant_in_quality("// time(nullptr), std::chrono::steady_clock::now() and cv.wait_for(lock, 1s) in a comment"),
    plant_in_quality('const char* kText = "time(nullptr) and engine::detail::plain_prose";'),
    plant_in_quality("double file_age(const Stamp& s) { return s.time(); }"),
    plant_in_quality("bool newer(const std::filesystem::path& p) { return last_write_time(p) > Stamp{}; }"),
    plant_in_quality("bool idle(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, bool& done) {"
                     " return clock::current().wait_for(cv, lock, std::chrono::seconds(1), [&] { return done; }); }"),
    plant_in_census("namespace rovuqx::gguf_census::detail { int own(); }\n"
                    "namespace rovuqx::gguf_census { int f() { return detail::own() + gguf_census::detail::own(); } }"),
]


# plant, the texts the checker's report must hold
FAULTS = [
    (cycle_by_declaration, ["folder cycle", "code/weights_identities -> code/weights_registry",
                            "rovuqx_weights_identities declares rovuqx_weights_registry"]),
    (cycle_by_include, ["folder cycle", "code/engine_text/math_code.cpp includes code/engine/engine.h"]),
    (foreign_internal_header, ["code/marian_runner/marian_load.cpp: includes "
                               "code/engine_models/engine_models_internal.h, an internal header of another module"]),
    (relative_foreign_internal_header, ["code/marian_runner/marian_load.cpp: includes "
                                        "code/engine_models/engine_models_internal.h, an internal header of another module"]),
    (unlinked_library, ["rovuqx_orphan (code/orphan): an unlinked library"]),
    (lower_layer_after_higher, ["add_subdirectory(platform/pdf) comes after code/", "a higher layer"]),
    (library_before_its_dependency, ["add_subdirectory(code/engine_models) comes before "
                                     "add_subdirectory(code/engine_text), which it depends on"]),
    (folder_left_out, ["code/region_cutouts: defines libraries but no CMakeLists.txt adds the folder"]),
    (os_header_outside_base, ["code/gguf_census/gguf_census.cpp: OS header <unistd.h> outside base/"]),
    *[(plant_in_quality(line), ["platform/outside/quality/quality.cpp:7: reads a real clock"])
      for line in REAL_CLOCK_PLANTS],
    *[(plant_in_quality(line), ["platform/outside/quality/quality.cpp:7: a timed wait runs on the real clock"])
      for line in TIMED_WAIT_PLANTS],
    *[(plant_in_census(text), ["code/gguf_census/gguf_census.cpp:", "uses " + name, "public API of its owner"])
      for text, name in DETAIL_PLANTS],
    (windows_program_includes_worker, ["shell_update_support/shell_update_support.cpp: includes platform/settings/settings.h; "
                                       "the Windows programs and the worker share only base/"]),
    (worker_includes_windows_program, ["code/gguf_census/gguf_census.cpp: includes update_helper/update_helper.h; "
                                       "the Windows programs and the worker share only base/"]),
    (os_header_in_base_header, ["base/url.h: a header of base/ includes the OS header <windows.h>"]),
]


def check(root):
    run = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


def unplanted(root):
    pass


def run_each(plants):
    """(exit code, report) of the checker on a copy of the tree with each plant alone, in order."""
    copies = queue.Queue()

    def one(plant):
        root = copies.get()
        try:
            plant(root)
            return check(root)
        finally:
            restore(root)
            copies.put(root)

    with tempfile.TemporaryDirectory(prefix="check_layers_") as scratch:
        for i in range(COPIES):
            root = os.path.join(scratch, str(i))
            os.makedirs(root)
            copy_tree(ROOT, root)
            copies.put(root)
        with ThreadPoolExecutor(COPIES) as pool:
            return list(pool.map(one, plants))


class PlantedFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        plants = [unplanted] + HARMLESS_PLANTS + [plant for plant, _ in FAULTS]
        results = run_each(plants)
        cls.baseline = results[0]
        cls.harmless = list(zip(HARMLESS_PLANTS, results[1:1 + len(HARMLESS_PLANTS)]))
        cls.faults = list(zip(FAULTS, results[1 + len(HARMLESS_PLANTS):]))

    def test_passes_on_the_unplanted_copy(self):
        code, report = self.baseline
        self.assertEqual(code, 0, report)

    def test_keeps_its_report_on_look_alikes(self):
        for plant, (_, report) in self.harmless:
            with self.subTest(plant.__name__):
                self.assertEqual(report, self.baseline[1])

    def test_fails_on_each_planted_fault(self):
        for (plant, expected), (code, report) in self.faults:
            with self.subTest(plant.__name__):
                self.assertEqual(code, 1, report)
                for text in expected:
                    self.assertIn(text, report)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        ROOT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
