#!/usr/bin/env python3
"""Checks the include layering of the source tree; prints every violation and exits 1 if any.

Layers, lowest first: base/ (0), platform/ (1), code/ (2), runtime/ (3).
- No file includes a file of a higher layer.
- A library's own sources and headers include only headers of the libraries it declares in
  rovuqx_module(... PUBLIC_DEPS ... PRIVATE_DEPS ...), directly or through their PUBLIC_DEPS.
  Tests, benchmarks and test support (tests/, bench/, testing/ folders) are held to the layer rule only.
- A header that files of other folders include names no foreign library header (torch, MuPDF,
  PCRE2, cpp-httplib, libcurl, windows.h): those stay in .cpp files.
- The portable core of base/ includes neither ICU, PCRE2 nor OpenSSL, nor an OS header outside
  its *_posix.cpp / *_win32.cpp files.

Usage: check_layers.py [source-root]
"""
import os
import re
import sys

LAYERS = {"base": 0, "platform": 1, "code": 2, "runtime": 3}
SOURCE_EXT = (".h", ".hpp", ".c", ".cc", ".cpp")
TEST_DIRS = {"tests", "bench", "testing"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
FOREIGN = re.compile(r"^(torch/|ATen/|c10/|mupdf/|pcre2\.h$|httplib\.h$|curl/|windows\.h$)")
CORE_FORBIDDEN = re.compile(r"^(unicode/|pcre2\.h$|openssl/)")
OS_HEADERS = re.compile(r"^(unistd\.h|fcntl\.h|dlfcn\.h|poll\.h|spawn\.h|pthread\.h|signal\.h|sys/|windows\.h)")


def cmake_calls(text, name):
    """The argument lists of every call to `name` in a CMakeLists text, comments removed."""
    text = re.sub(r"#[^\n]*", "", text)
    for m in re.finditer(r"\b%s\s*\(" % re.escape(name), text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        yield text[m.end():i - 1].split()


def read_libraries(root):
    """name -> {folder, sources, public, private} for every rovuqx_module in the tree."""
    libs = {}
    for top in LAYERS:
        for folder, _, files in os.walk(os.path.join(root, top)):
            if "CMakeLists.txt" not in files:
                continue
            with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
                text = f.read()
            rel = os.path.relpath(folder, root)
            for args in cmake_calls(text, "rovuqx_module"):
                name, section = args[0], None
                lib = {"folder": rel, "sources": set(), "public": set(), "private": set(), "glob": False}
                for arg in args[1:]:
                    if arg in ("SOURCES", "PUBLIC_DEPS", "PRIVATE_DEPS"):
                        section = arg
                    elif section == "SOURCES":
                        if "${" in arg:
                            lib["glob"] = True
                        else:
                            lib["sources"].add(os.path.normpath(os.path.join(rel, arg)))
                    elif section and arg.startswith("rovuqx_"):
                        lib["public" if section == "PUBLIC_DEPS" else "private"].add(arg[len("rovuqx_"):])
                libs[name] = lib
            # An executable's own sources are held to the libraries it links.
            links = {}
            for args in cmake_calls(text, "target_link_libraries"):
                links.setdefault(args[0], set()).update(a[len("rovuqx_"):] for a in args[1:] if a.startswith("rovuqx_"))
            for args in cmake_calls(text, "add_executable"):
                name = args[0]
                sources = {os.path.normpath(os.path.join(rel, a)) for a in args[1:] if "${" not in a}
                if sources and not any(is_test(s) for s in sources):
                    libs["exe:" + name] = {"folder": rel, "sources": sources, "public": set(),
                                           "private": links.get(name, set()), "glob": False}
    return libs


def layer_of(path):
    return LAYERS.get(path.split("/", 1)[0])


def is_test(path):
    return any(part in TEST_DIRS for part in path.split("/")[:-1])


def owner_of(path, libs, by_folder):
    """The library a production file belongs to, or None."""
    folder = os.path.dirname(path)
    candidates = by_folder.get(folder, [])
    for name in candidates:
        if path in libs[name]["sources"]:
            return name
    stem = os.path.splitext(os.path.basename(path))[0]
    stem = re.sub(r"_(internal|posix|win32)$", "", stem)
    for name in candidates:
        if name == stem or name.endswith("_" + stem) or stem.startswith(name + "_") or stem == name:
            return name
    candidates = [n for n in candidates if not n.startswith("exe:")]
    globbed = [n for n in candidates if libs[n]["glob"]]
    if len(globbed) == 1:
        return globbed[0]
    if len(candidates) == 1:
        return candidates[0]
    folder_name = os.path.basename(folder)
    return folder_name if folder_name in candidates else (candidates[0] if candidates else None)


def allowed_libraries(name, libs):
    allowed = {name}
    stack = list(libs[name]["public"] | libs[name]["private"])
    while stack:
        dep = stack.pop()
        if dep in allowed or dep not in libs:
            continue
        allowed.add(dep)
        stack.extend(libs[dep]["public"])
    return allowed


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    libs = read_libraries(root)
    by_folder = {}
    for name, lib in libs.items():
        by_folder.setdefault(lib["folder"], []).append(name)

    files = []
    for top in LAYERS:
        for folder, dirs, names in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if not d.startswith(".")]
            files += [os.path.relpath(os.path.join(folder, n), root) for n in names if n.endswith(SOURCE_EXT)]
    files.sort()
    present = set(files)

    includes = {}
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            includes[path] = INCLUDE.findall(f.read())

    problems = []
    included_from_elsewhere = set()
    module_folders = {lib["folder"] for lib in libs.values()}

    def module_folder(path):
        folder = os.path.dirname(path)
        while folder and folder not in module_folders:
            folder = os.path.dirname(folder)
        return folder

    for path in files:
        layer = layer_of(path)
        owner = None if is_test(path) else owner_of(path, libs, by_folder)
        allowed = allowed_libraries(owner, libs) if owner in libs else None
        core = owner == "base_core"
        for kind, target in includes[path]:
            if kind == "<":
                if core and CORE_FORBIDDEN.match(target):
                    problems.append(f"{path}: the portable core includes <{target}>")
                if core and OS_HEADERS.match(target) and not re.search(r"_(posix|win32)\.cpp$", path):
                    problems.append(f"{path}: OS header <{target}> outside a *_posix/*_win32 file")
                continue
            if target not in present:
                continue
            if module_folder(target) != module_folder(path):
                included_from_elsewhere.add(target)
            target_layer = layer_of(target)
            if target_layer is not None and layer is not None and target_layer > layer:
                problems.append(f"{path}: includes {target}, a higher layer")
                continue
            if allowed is None or is_test(target):
                continue
            target_owner = owner_of(target, libs, by_folder)
            if target_owner is not None and target_owner not in allowed:
                problems.append(f"{path} ({owner}): includes {target} of rovuqx_{target_owner}, "
                                f"which {owner} does not declare")
    for header in sorted(included_from_elsewhere):
        if not header.endswith((".h", ".hpp")) or is_test(header):
            continue
        for kind, target in includes[header]:
            if kind == "<" and FOREIGN.match(target):
                problems.append(f"{header}: a header other folders include names <{target}>")

    for line in problems:
        print(line)
    print(f"checked {len(files)} files of {len(libs)} libraries: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
