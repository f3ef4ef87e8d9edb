#!/usr/bin/env python3
"""Plants each fault that check_layers.py must catch in a scratch copy of the tree (its CMakeLists
and sources) and checks that the checker fails naming it, and passes on the copy as it stands.

Usage: check_layers_test.py [source-root]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(TOOLS, "check_layers.py")
ROOT = os.path.abspath(os.path.join(TOOLS, ".."))
LAYER_FOLDERS = ("base", "platform", "code", "runtime", "shell", "shell_update_support", "shell_update_client",
                 "printing", "update_helper")
KEEP = (".h", ".hpp", ".c", ".cc", ".cpp")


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


def edit(root, path, old, new):
    full = os.path.join(root, path)
    with open(full, encoding="utf-8") as f:
        text = f.read()
    if old not in text:
        raise AssertionError(f"{path} no longer holds {old!r}: choose another place to plant")
    with open(full, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new, 1))


def write(root, path, text):
    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
    with open(os.path.join(root, path), "w", encoding="utf-8") as f:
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


def real_clock_outside_base(root):
    edit(root, "platform/outside/quality/quality.cpp", "namespace rovuqx::quality {\n",
         "namespace rovuqx::quality {\nusing Steady = std::chrono::steady_clock;\n")


def windows_program_includes_worker(root):
    edit(root, "shell_update_support/shell_update_support.cpp", '#include "base/errors.h"\n',
         '#include "base/errors.h"\n#include "platform/settings/settings.h"\n')


def worker_includes_windows_program(root):
    edit(root, "code/gguf_census/gguf_census.cpp", "#include <algorithm>\n",
         '#include <algorithm>\n#include "update_helper/update_helper.h"\n')


def os_header_in_base_header(root):
    edit(root, "base/url.h", "#pragma once\n", "#pragma once\n#include <windows.h>\n")


# plant, the texts the checker's report must hold
FAULTS = [
    (cycle_by_declaration, ["folder cycle", "code/weights_identities -> code/weights_registry",
                            "rovuqx_weights_identities declares rovuqx_weights_registry"]),
    (cycle_by_include, ["folder cycle", "code/engine_text/math_code.cpp includes code/engine/engine.h"]),
    (foreign_internal_header, ["code/marian_runner/marian_load.cpp: includes "
                               "code/engine_models/engine_models_internal.h, an internal header of another module"]),
    (unlinked_library, ["rovuqx_orphan (code/orphan): an unlinked library"]),
    (lower_layer_after_higher, ["add_subdirectory(platform/pdf) comes after code/", "a higher layer"]),
    (library_before_its_dependency, ["add_subdirectory(code/engine_models) comes before "
                                     "add_subdirectory(code/engine_text), which it depends on"]),
    (folder_left_out, ["code/region_cutouts: defines libraries but no CMakeLists.txt adds the folder"]),
    (os_header_outside_base, ["code/gguf_census/gguf_census.cpp: OS header <unistd.h> outside base/"]),
    (real_clock_outside_base, ["platform/outside/quality/quality.cpp:", "reads a real clock"]),
    (windows_program_includes_worker, ["shell_update_support/shell_update_support.cpp: includes "
                                       "platform/settings/settings.h; "
                                       "the Windows programs and the worker share only base/"]),
    (worker_includes_windows_program, ["code/gguf_census/gguf_census.cpp: includes update_helper/update_helper.h; "
                                       "the Windows programs and the worker share only base/"]),
    (os_header_in_base_header, ["base/url.h: a header of base/ includes the OS header <windows.h>"]),
]


class PlantedFaults(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="check_layers_")
        self.root = self.scratch.name
        copy_tree(ROOT, self.root)

    def tearDown(self):
        self.scratch.cleanup()

    def check(self):
        run = subprocess.run([sys.executable, CHECKER, self.root], capture_output=True, text=True)
        return run.returncode, run.stdout + run.stderr

    def test_passes_on_the_unplanted_copy(self):
        code, report = self.check()
        self.assertEqual(code, 0, report)

    def test_fails_on_each_planted_fault(self):
        for plant, expected in FAULTS:
            with self.subTest(plant.__name__):
                shutil.rmtree(self.root)
                os.makedirs(self.root)
                copy_tree(ROOT, self.root)
                plant(self.root)
                code, report = self.check()
                self.assertEqual(code, 1, report)
                for text in expected:
                    self.assertIn(text, report)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        ROOT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
