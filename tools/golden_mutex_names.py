#!/usr/bin/env python3
"""Writes shell/tests/golden/mutex_names.inc: the single-instance mutex names of a few program
paths, with the 64-bit FNV-1a hash of the lower-cased path's UTF-16LE bytes computed here.

    python3 tools/golden_mutex_names.py > shell/tests/golden/mutex_names.inc
"""

PATHS = [
    "C:\\Program Files\\RovuQX\\RovuQX.exe",
    "c:\\program files\\rovuqx\\rovuqx.exe",
    "D:\\Tools\\RovuQX\\RovuQX.exe",
    "C:\\Users\\Zoë\\AppData\\Local\\Programs\\RovuQX\\RovuQX.exe",
    "C:\\ZOË\\RovuQX.exe",
    "C:\\用户\\论文工具\\RovuQX.exe",
    "\\\\server\\share\\RovuQX.exe",
    "",
]


def fnv1a64(data):
    value = 14695981039346656037
    for byte in data:
        value ^= byte
        value = (value * 1099511628211) % (1 << 64)
    return value


def cxx_wide(text):
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ord(ch) < 128:
            out.append(ch)
        else:
            out.append("\\u%04x" % ord(ch))
    return 'L"' + "".join(out) + '"'


def main():
    print("// Made by tools/golden_mutex_names.py; {program path, mutex name}.")
    for path in PATHS:
        name = "Local\\RovuQX.Open." + str(fnv1a64(path.lower().encode("utf-16-le")))
        print("{%s, %s}," % (cxx_wide(path), cxx_wide(name)))


if __name__ == "__main__":
    main()
