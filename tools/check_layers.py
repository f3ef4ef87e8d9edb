#!/usr/bin/env python3
"""Checks the layering of the source tree (its includes, clocks and detail namespaces); prints every
violation and exits 1 if any.

Layers, lowest first: base/ (0), platform/ (1), code/ (2), runtime/ (3). The Windows programs'
folders shell/ (with its layered libraries shell_update_support/ and shell_update_client/),
printing/ and update_helper/ stand above base/ beside the worker's layers (they are added after
base/ and before platform/).
- No file includes a file of a higher layer.
- The Windows programs' folders and the worker's layers (platform/, code/, runtime/) include no file
  of each other: the Windows programs link only base/'s portable core.
- A library's own sources and headers include only headers of the libraries it declares in
  rovuqx_module(... PUBLIC_DEPS ... PRIVATE_DEPS ...), directly or through their PUBLIC_DEPS.
  Tests, benchmarks and test support (tests/, bench/, testing/ folders) are held to the layer rule only.
- A header that files of other modules include names no foreign library header (torch, MuPDF,
  PCRE2, cpp-httplib, libcurl, windows.h): those stay in .cpp files. The layered libraries of one
  module (sibling folders, below) may share their adapter's header, and the Windows programs'
  headers may name windows.h to one another.
- No header of base/ includes an OS header.
- The portable core of base/ includes neither ICU, PCRE2 nor OpenSSL, nor an OS header outside
  its *_posix.cpp / *_win32.cpp files.
- Outside base/ and the Windows programs' folders, no library or program source includes an OS header (unistd.h, fcntl.h, sys/*,
  signal.h, poll.h, dlfcn.h, spawn.h, pthread.h, arpa/*, netinet/*, ...).
- Outside base/, no library or program source times anything on a real clock itself: no now() of
  std::chrono's clocks, no alias or typedef of one, no time(), clock_gettime() or gettimeofday(),
  no std::this_thread sleep, and no timed wait (wait_for / wait_until on a condition variable or a
  future). Throttles, polls and time-outs take a clock::Clock (base/clock.h), so that tests never
  wait for real seconds. The Windows programs take their tick count as a function of their
  environment, which a test replaces. Exempt are tests, benchmarks and test support, which time
  real children, and, but for the timed waits, the adapters of foreign libraries named in
  FOREIGN_ADAPTERS with the reason why (MuPDF's lock callbacks, cpp-httplib's sockets), which the
  OS header rule exempts too.
- Folders form no cycle: a folder depends on another when one of its libraries declares a library
  of the other or one of its library files includes a file of the other.
- No file includes a *_internal.h of another module. The layered libraries of one module sit in
  sibling folders <module>_<suffix>/ and count as one module. An include written relative to the
  including file ("../x/x_internal.h") is held to every rule as the file it names.
- No library or program source names another module's detail namespace (`engine::detail::f`,
  through a namespace alias, a using-directive or inside the other module's namespace): what
  another module needs is public API of its owner or moves to base/. The detail namespace
  rovuqx::<ns>::detail belongs to the modules whose own sources open it.
- Every library is linked by a program (an executable that is not a test, benchmark or test
  helper), directly or through other libraries, or, while its callers are still to come, by a test
  of its own module; test support (all of its sources in tests/, bench/ or testing/ folders) by a
  test or benchmark.
- The top-level CMakeLists.txt adds the folders in layer order and each folder after the folders it
  depends on, and it (or a parent folder's CMakeLists.txt) adds every folder that defines a library.

Usage: check_layers.py [source-root]
"""
import functools
import os
import re
import sys

WINDOWS_FOLDERS = ("shell_update_support", "shell_update_client", "shell", "printing", "update_helper")
LAYERS = {"base": 0, "platform": 1, "code": 2, "runtime": 3, **{folder: 1 for folder in WINDOWS_FOLDERS}}
WORKER_FOLDERS = {"platform", "code", "runtime"}
SOURCE_EXT = (".h", ".hpp", ".c", ".cc", ".cpp")
TEST_DIRS = {"tests", "bench", "testing"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
FOREIGN = re.compile(r"^(torch/|ATen/|c10/|mupdf/|pcre2\.h$|httplib\.h$|curl/|windows\.h$)")
CORE_FORBIDDEN = re.compile(r"^(unicode/|pcre2\.h$|openssl/)")
OS_HEADERS = re.compile(r"^(unistd\.h|fcntl\.h|dlfcn\.h|poll\.h|spawn\.h|pthread\.h|signal\.h|csignal$|sys/|"
                        r"windows\.h|arpa/|netinet/|netdb\.h|dirent\.h|termios\.h|pwd\.h|grp\.h|sched\.h|"
                        r"semaphore\.h)")
# Reading a real clock or sleeping in real time, by the clock's own name, through an alias of it,
# or through the C and POSIX calls.
_STD_CLOCK = r"(?:std::)?(?:chrono::)?(?:steady_clock|system_clock|high_resolution_clock)"
REAL_CLOCK = re.compile(r"\b(?:steady_clock|system_clock|high_resolution_clock)::now\b|"
                        r"\busing\s+\w+\s*=\s*" + _STD_CLOCK + r"\s*;|"
                        r"\btypedef\s+" + _STD_CLOCK + r"\s+\w+\s*;|"
                        r"\busing\s+(?:std::)?chrono::(?:steady_clock|system_clock|high_resolution_clock)\s*;|"
                        r"(?<![\w.>:])(?:std::|::)?time\s*\(|\b(?:clock_gettime|gettimeofday|timespec_get)\s*\(|"
                        r"\bthis_thread::sleep_(?:for|until)\b")
# A wait that ends on a real clock's time: a condition variable's (or a future's) wait_for / wait_until.
TIMED_WAIT = re.compile(r"(?:\.|->)\s*wait_(?:for|until)\s*\(")
# The receiver of a wait that a clock::Clock times instead ("clock().wait_for(", "clock_.wait_for(",
# "clock::current().wait_for("): the text just before the "." or "->".
CLOCK_RECEIVER = re.compile(r"(?:\bclock\w*|\bcurrent|\w*_clock\w*)\s*(?:\(\s*\))?\s*$", re.I)
# Namespace blocks, aliases, using-directives, braces and detail:: names, for the detail rule.
DETAIL_TOKEN = re.compile(r"\bnamespace\s+(\w+)\s*=\s*((?:::)?[\w:]+)\s*;|\busing\s+namespace\s+((?:::)?[\w:]+)\s*;|"
                          r"\bnamespace\s*([\w:]*)\s*\{|[{}]|(?<![\w:])((?:::)?(?:\w+::)*)detail::(\w+)")
COMMENT_OR_LITERAL = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])+\'', re.S)
# Files outside base/ that may use the OS themselves, and why.
FOREIGN_ADAPTERS = {
    # MuPDF's C API asks for lock callbacks (fz_locks_context), called once per glyph drawn; the C
    # file gives it adaptive pthread mutexes. A Windows build gives it a *_win32 counterpart.
    "platform/pdf/mupdf_calls.c": "MuPDF's lock callbacks",
    # cpp-httplib hands each accepted connection over as a socket descriptor and reads requests
    # through its Stream interface: the header wait before a request reaches the library's pool,
    # and the stream over what it already read, speak sockets as the library itself does.
    "platform/server/server.cpp": "cpp-httplib's sockets",
}


def cmake_calls(text, name):
    """The argument lists of every call to `name` in a CMakeLists text, comments removed."""
    text = re.sub(r"#[^\n]*", "", text)
    for m in re.finditer(r"\b%s\s*\(" % re.escape(name), text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        yield text[m.end():i - 1].split()


def cmake_lists(root):
    """(folder relative to root, text) of every CMakeLists.txt under the layers."""
    for top in LAYERS:
        for folder, _, files in os.walk(os.path.join(root, top)):
            if "CMakeLists.txt" in files:
                with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
                    yield os.path.relpath(folder, root), f.read()


def link_lists(text):
    """target -> the rovuqx libraries its target_link_libraries calls name (without the prefix)."""
    links = {}
    for args in cmake_calls(text, "target_link_libraries"):
        links.setdefault(args[0], set()).update(a[len("rovuqx_"):] for a in args[1:] if a.startswith("rovuqx_"))
    return links


def read_libraries(root):
    """name -> {folder, sources, public, private} for every rovuqx_module in the tree."""
    libs = {}
    for rel, text in cmake_lists(root):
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
        # Sources a folder adds to a library by platform.
        for args in cmake_calls(text, "target_sources"):
            if args and args[0].startswith("rovuqx_") and args[0][len("rovuqx_"):] in libs:
                lib = libs[args[0][len("rovuqx_"):]]
                for arg in args[1:]:
                    if arg in ("PRIVATE", "PUBLIC", "INTERFACE"):
                        continue
                    if "${" in arg:
                        lib["glob"] = True
                    else:
                        lib["sources"].add(os.path.normpath(os.path.join(rel, arg)))
        # An executable's own sources are held to the libraries it links.
        links = link_lists(text)
        for args in cmake_calls(text, "add_executable"):
            name = args[0]
            sources = {os.path.normpath(os.path.join(rel, a)) for a in args[1:] if "${" not in a}
            if sources and not any(is_test(s) for s in sources):
                libs["exe:" + name] = {"folder": rel, "sources": sources, "public": set(),
                                       "private": links.get(name, set()), "glob": False}
    return libs


def read_executables(root):
    """name -> {folder, program, links} for every executable: add_executable (a program unless its
    sources are tests) and the rovuqx_test / rovuqx_bench / rovuqx_test_helper binaries."""
    exes = {}
    for rel, text in cmake_lists(root):
        links = link_lists(text)
        for args in cmake_calls(text, "add_executable"):
            sources = [os.path.normpath(os.path.join(rel, a)) for a in args[1:] if "${" not in a]
            program = bool(sources) and not any(is_test(s) for s in sources)
            exes[args[0]] = {"folder": rel, "program": program, "links": links.get(args[0], set())}
        for helper in ("rovuqx_test", "rovuqx_bench", "rovuqx_test_helper"):
            for args in cmake_calls(text, helper):
                deps, section = set(), None
                for arg in args[1:]:
                    if arg in ("SOURCES", "DEPS", "FOR"):
                        section = arg
                    elif section == "DEPS" and arg.startswith("rovuqx_"):
                        deps.add(arg[len("rovuqx_"):])
                exes[args[0]] = {"folder": rel, "program": False, "links": deps}
    return exes


def code_text(text):
    """`text` with its comments and string and character literals blanked out, lines kept."""
    return COMMENT_OR_LITERAL.sub(lambda m: " " + "\n" * m.group(0).count("\n"), text)


def detail_namespaces(code):
    """(opened, used) of a source's code text: the namespaces <ns> whose rovuqx::<ns>::detail it
    opens, and (line, ns, name) for every detail name it uses, whether qualified (`ns::detail::f`,
    through a namespace alias or not), unqualified inside `namespace rovuqx::ns`, or all at once by
    `using namespace` or an alias of the detail namespace itself."""
    stack, aliases, opened, used = [], {}, set(), []
    if "detail" not in code:
        return opened, used

    def enclosing():
        return [part for frame in stack if frame for part in frame]

    def target(qualifier):
        parts = [part for part in qualifier.split("::") if part]
        if parts and parts[0] in aliases:
            parts = aliases[parts[0]] + parts[1:]
        if parts[:1] == ["rovuqx"]:
            return parts[1] if len(parts) > 1 else None
        if parts:
            return parts[0]
        names = [n for n in enclosing() if n and n != "detail"]
        return names[1] if names[:1] == ["rovuqx"] and len(names) > 1 else None

    line, counted = 1, 0
    for m in DETAIL_TOKEN.finditer(code):
        token = m.group(0)
        line += code.count("\n", counted, m.start())
        counted = m.start()
        if m.group(1):
            aliases[m.group(1)] = [part for part in m.group(2).split("::") if part]
            if aliases[m.group(1)][-1:] == ["detail"]:
                ns = target("::".join(aliases[m.group(1)][:-1]))
                if ns:
                    used.append((line, ns, "*"))
        elif m.group(3):
            parts = [part for part in m.group(3).split("::") if part]
            if parts[-1:] == ["detail"]:
                ns = target("::".join(parts[:-1]))
                if ns:
                    used.append((line, ns, "*"))
        elif token.startswith("namespace"):
            stack.append(m.group(4).split("::") if m.group(4) else [""])
            names = enclosing()
            if names[:1] == ["rovuqx"] and len(names) >= 3 and names[-1] == "detail":
                opened.add(names[1])
        elif token == "{":
            stack.append(None)
        elif token == "}":
            if stack:
                stack.pop()
        else:
            ns = target(m.group(5))
            if ns:
                used.append((line, ns, m.group(6)))
    return opened, used


def layer_of(path):
    return LAYERS.get(path.split("/", 1)[0])


def top_of(path):
    return path.split("/", 1)[0]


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


def linked_closure(names, libs):
    """Every library that linking `names` links, through the libraries' declared dependencies."""
    seen, stack = set(), list(names)
    while stack:
        name = stack.pop()
        if name in seen or name not in libs:
            continue
        seen.add(name)
        stack.extend(libs[name]["public"] | libs[name]["private"])
    return seen


def find_cycle(graph, nodes):
    """One cycle through the strongly connected `nodes` of `graph`, as a list of nodes."""
    start = min(nodes)
    path, on_path = [start], {start: 0}

    def walk(node):
        for nxt in sorted(graph.get(node, ())):
            if nxt not in nodes:
                continue
            if nxt in on_path:
                return path[on_path[nxt]:] + [nxt]
            on_path[nxt] = len(path)
            path.append(nxt)
            found = walk(nxt)
            if found:
                return found
            path.pop()
            del on_path[nxt]
        return None

    return walk(start) or [start, start]


def strongly_connected(graph):
    """The strongly connected components of `graph` with more than one node (Tarjan)."""
    index, low, stack, on_stack, result = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in graph.get(node, ()):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = set()
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.add(top)
                if top == node:
                    break
            if len(component) > 1:
                result.append(component)

    sys.setrecursionlimit(max(10000, sys.getrecursionlimit()))
    for node in sorted(graph):
        if node not in index:
            visit(node)
    return result


def module_of_folder(folder, module_folders):
    """The module a library folder belongs to: `<module>_<suffix>/` beside `<module>/` is a layered
    library of <module>."""
    return _module_of_folder(folder, frozenset(module_folders))


@functools.lru_cache(maxsize=None)
def _module_of_folder(folder, module_folders):
    parent, name = os.path.split(folder)
    best = name
    for other in module_folders:
        other_parent, other_name = os.path.split(other)
        if other_parent == parent and name.startswith(other_name + "_") and len(other_name) < len(best):
            best = other_name
    return os.path.join(parent, best)


def top_level_subdirectories(root):
    """The folders the top-level CMakeLists.txt adds, in order (None for one it names by a variable)."""
    path = os.path.join(root, "CMakeLists.txt")
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        text = f.read()
    result = []
    for args in cmake_calls(text, "add_subdirectory"):
        arg = args[0] if args else ""
        arg = arg.replace("${CMAKE_SOURCE_DIR}/", "").replace("${CMAKE_CURRENT_SOURCE_DIR}/", "")
        result.append(None if "${" in arg else os.path.normpath(arg))
    return result


def nested_subdirectories(root):
    """Folders added by the CMakeLists.txt of a folder other than the top one."""
    added = set()
    for rel, text in cmake_lists(root):
        for args in cmake_calls(text, "add_subdirectory"):
            if args and "${" not in args[0]:
                added.add(os.path.normpath(os.path.join(rel, args[0])))
    return added


def folder_graph(real, includes, present, module_folder):
    """folder -> the folders it depends on: declared library dependencies, and includes from
    library files; with the reason of each edge."""
    module_folders = sorted({lib["folder"] for lib in real.values()})
    folder_of = {n: lib["folder"] for n, lib in real.items()}
    graph, why = {f: set() for f in module_folders}, {}
    for name, lib in real.items():
        for dep in lib["public"] | lib["private"]:
            if dep in folder_of and folder_of[dep] != lib["folder"]:
                graph[lib["folder"]].add(folder_of[dep])
                why.setdefault((lib["folder"], folder_of[dep]), f"rovuqx_{name} declares rovuqx_{dep}")
    for path, found in includes.items():
        if is_test(path):
            continue
        source = module_folder(path)
        if source not in graph:
            continue
        for _, target in found:
            if target in present and not is_test(target):
                dest = module_folder(target)
                if dest in graph and dest != source:
                    graph[source].add(dest)
                    why.setdefault((source, dest), f"{path} includes {target}")
    return graph, why


def check_folders(root, libs, includes, present, module_folder):
    """The folder-level rules: no folder cycle, no foreign *_internal.h, every library linked by a
    program, the top-level add_subdirectory order."""
    problems = []
    real = {n: lib for n, lib in libs.items() if not n.startswith("exe:")}
    module_folders = sorted({lib["folder"] for lib in real.values()})
    graph, why = folder_graph(real, includes, present, module_folder)
    for component in strongly_connected(graph):
        cycle = find_cycle(graph, component)
        steps = "; ".join(why[(a, b)] for a, b in zip(cycle, cycle[1:]))
        others = sorted(component - set(cycle))
        also = f"; with {', '.join(others)} in the same cycle" if others else ""
        problems.append(f"folder cycle: {' -> '.join(cycle)} ({steps}{also})")

    # Internal headers stay in their module.
    for path, found in includes.items():
        for _, target in found:
            if target not in present or not target.endswith(("_internal.h", "_internal.hpp")):
                continue
            source, dest = module_folder(path), module_folder(target)
            if module_of_folder(source, module_folders) != module_of_folder(dest, module_folders):
                problems.append(f"{path}: includes {target}, an internal header of another module")

    # Every library is linked by a program or, while its callers are still to come, by its own
    # module's tests; test support by some test.
    exes = read_executables(root)
    by_programs = linked_closure({d for e in exes.values() if e["program"] for d in e["links"]}, real)
    by_tests = {}
    for exe in exes.values():
        if not exe["program"]:
            for name in linked_closure(exe["links"], real):
                by_tests.setdefault(name, set()).add(module_of_folder(exe["folder"], module_folders))
    for name in sorted(real):
        folder = real[name]["folder"]
        sources = real[name]["sources"]
        support = bool(sources) and all(is_test(s) for s in sources)
        if name in by_programs or (support and name in by_tests):
            continue
        if module_of_folder(folder, module_folders) in by_tests.get(name, ()):
            continue
        if support:
            problems.append(f"rovuqx_{name} ({folder}): test support that no test links")
        elif name in by_tests:
            problems.append(f"rovuqx_{name} ({folder}): an unlinked library: no program links it, only "
                            f"tests of other modules")
        else:
            problems.append(f"rovuqx_{name} ({folder}): an unlinked library: no program or test links it")

    # add_subdirectory in layer order, each folder after those it depends on, none left out.
    order = top_level_subdirectories(root)
    position = {}
    for i, folder in enumerate(order):
        if folder is None:
            problems.append("CMakeLists.txt: add_subdirectory of a folder named by a variable; "
                            "name each folder, in layer order")
            continue
        position.setdefault(folder, i)
    seen_layer, seen_folder = -1, None
    for folder in order:
        if folder is None:
            continue
        layer = layer_of(folder)
        if layer is None:
            continue
        if layer < seen_layer:
            problems.append(f"CMakeLists.txt: add_subdirectory({folder}) comes after {seen_folder}, "
                            f"a higher layer")
        else:
            seen_layer, seen_folder = layer, folder
    for folder in module_folders:
        if folder not in position:
            continue
        for dep in sorted(graph[folder]):
            if dep in position and position[dep] > position[folder]:
                problems.append(f"CMakeLists.txt: add_subdirectory({folder}) comes before "
                                f"add_subdirectory({dep}), which it depends on")
    nested = nested_subdirectories(root)
    for folder in module_folders:
        if folder not in position and folder not in nested:
            problems.append(f"{folder}: defines libraries but no CMakeLists.txt adds the folder")
    return problems


def check_details(files, codes, libs, module_folder):
    """No library or program source uses the detail namespace of another module."""
    module_folders = sorted({lib["folder"] for n, lib in libs.items() if not n.startswith("exe:")})
    modules = {}

    def module(path):
        folder = module_folder(path)
        if folder not in modules:
            modules[folder] = module_of_folder(folder, module_folders)
        return modules[folder]

    owners, uses = {}, {}
    for path in files:
        opened, used = detail_namespaces(codes[path])
        if is_test(path):
            continue
        for ns in opened:
            owners.setdefault(ns, set()).add(module(path))
        uses[path] = used
    problems = []
    for path in files:
        for line, ns, name in uses.get(path, ()):
            if ns in owners and module(path) not in owners[ns]:
                what = f"{ns}::detail" + ("" if name == "*" else f"::{name}")
                problems.append(f"{path}:{line}: uses {what} of {', '.join(sorted(owners[ns]))}; what another "
                                f"module needs is public API of its owner or moves to base/")
    return problems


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

    includes, codes = {}, {}
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        codes[path] = code_text(text)
        # A quoted include names a file from the source root, or else from the including file's folder.
        found = []
        for kind, target in INCLUDE.findall(text):
            if kind == '"' and target not in present:
                relative = os.path.normpath(os.path.join(os.path.dirname(path), target))
                if relative in present:
                    target = relative
            found.append((kind, target))
        includes[path] = found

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
        windows = top_of(path) in WINDOWS_FOLDERS
        # Outside base/, the OS and the real clock are base's to reach; the Windows programs call
        # the Windows API themselves.
        through_base = layer is not None and layer > 0 and not is_test(path) and path not in FOREIGN_ADAPTERS
        os_through_base = through_base and not windows
        if layer is not None and layer > 0 and not is_test(path):
            code = codes[path]
            found = []
            if through_base:
                found += [(m.start(), "reads a real clock; take a clock::Clock (base/clock.h) instead")
                          for m in REAL_CLOCK.finditer(code)]
            # No foreign library asks for a timed wait, so the adapters are held to this one too.
            found += [(m.start(), "a timed wait runs on the real clock; wait for the condition, or time it "
                                  "with a clock::Clock (base/clock.h)") for m in TIMED_WAIT.finditer(code)
                      if not CLOCK_RECEIVER.search(code, max(0, m.start() - 40), m.start())]
            for start, what in sorted(found):
                problems.append(f"{path}:{code.count(chr(10), 0, start) + 1}: {what}")
        for kind, target in includes[path]:
            if kind == "<":
                if core and CORE_FORBIDDEN.match(target):
                    problems.append(f"{path}: the portable core includes <{target}>")
                if core and OS_HEADERS.match(target) and not re.search(r"_(posix|win32)\.cpp$", path):
                    problems.append(f"{path}: OS header <{target}> outside a *_posix/*_win32 file")
                if (path.startswith("base/") and path.endswith((".h", ".hpp")) and not is_test(path)
                        and OS_HEADERS.match(target)):
                    problems.append(f"{path}: a header of base/ includes the OS header <{target}>")
                if os_through_base and OS_HEADERS.match(target):
                    problems.append(f"{path}: OS header <{target}> outside base/; reach the OS through a "
                                    f"base/ interface")
                continue
            if target not in present:
                continue
            if (windows and top_of(target) in WORKER_FOLDERS) or (top_of(path) in WORKER_FOLDERS
                                                                 and top_of(target) in WINDOWS_FOLDERS):
                problems.append(f"{path}: includes {target}; the Windows programs and the worker share "
                                f"only base/")
                continue
            if (module_of_folder(module_folder(target), module_folders)
                    != module_of_folder(module_folder(path), module_folders)):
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
            if kind == "<" and target == "windows.h" and top_of(header) in WINDOWS_FOLDERS:
                continue
            if kind == "<" and FOREIGN.match(target):
                problems.append(f"{header}: a header other modules include names <{target}>")

    problems += check_folders(root, libs, includes, present, module_folder)
    problems += check_details(files, codes, libs, module_folder)

    for line in problems:
        print(line)
    print(f"checked {len(files)} files of {len(libs)} libraries: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
