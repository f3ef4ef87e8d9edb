"""What the MinerU child takes from the worker runtime, in the child's own interpreter.

The worker's settings and quality modules are C++; the child runs under MinerU's interpreter, so
it has these few pieces of them here, with the same rules:
- root() and project_root(): the data root and the installation folder, as platform/settings finds
  them (the parent passes both as ROVUQX_ROOT and ROVUQX_PROJECT_ROOT);
- prohibit_external_network(): from the call on, no socket of this process reaches a host other
  than the loopback (names are not even resolved);
- atomic_json() / atomic_text(): whole-file replacement through a temporary file in the same folder;
- sanitize_tex(): the LaTeX clean-up of the parser's equation contents.
"""

import ipaddress
import json
import os
import re
import secrets
import socket
from pathlib import Path

_prohibited = False


def root():
    value = os.environ.get("ROVUQX_ROOT")
    if value:
        return Path(value)
    value = os.environ.get("XDG_DATA_HOME")
    if value:
        return Path(value) / "rovuqx"
    value = os.environ.get("HOME")
    if value:
        return Path(value) / ".local" / "share" / "rovuqx"
    return Path.cwd() / ".rovuqx"


def project_root():
    """The installation: the folder above bin/, where the child lives in bin/parser_worker/."""
    value = os.environ.get("ROVUQX_PROJECT_ROOT")
    if value:
        return Path(value)
    here = Path(__file__).resolve().parent
    if here.parent.name == "bin":
        return here.parent.parent
    return here.parent


def _loopback(host):
    if host is None:
        return True
    if isinstance(host, bytes):
        host = host.decode("ascii", "replace")
    name = str(host).strip().lower()
    if name.startswith("[") and name.endswith("]"):
        name = name[1:-1]
    if name == "localhost":
        return True
    try:
        return ipaddress.ip_address(name.split("%", 1)[0]).is_loopback
    except ValueError:
        return False


def _refuse(host):
    raise PermissionError("MinerU 子进程禁止访问外部网络：" + str(host))


def prohibit_external_network():
    """Guards connect and name resolution; local (AF_UNIX) sockets and the loopback stay usable."""
    global _prohibited
    if _prohibited:
        return
    connect, connect_ex = socket.socket.connect, socket.socket.connect_ex
    getaddrinfo = socket.getaddrinfo

    def check(sock, address):
        if sock.family in (socket.AF_INET, socket.AF_INET6) and not _loopback(address[0]):
            _refuse(address[0])

    def guarded_connect(sock, address):
        check(sock, address)
        return connect(sock, address)

    def guarded_connect_ex(sock, address):
        check(sock, address)
        return connect_ex(sock, address)

    def guarded_getaddrinfo(host, *args, **kwargs):
        if not _loopback(host):
            _refuse(host)
        return getaddrinfo(host, *args, **kwargs)

    socket.socket.connect = guarded_connect
    socket.socket.connect_ex = guarded_connect_ex
    socket.getaddrinfo = guarded_getaddrinfo
    _prohibited = True


def network_prohibited():
    return _prohibited


def atomic_text(path, text):
    path = Path(path)
    temporary = path.with_name(path.name + "." + secrets.token_hex(8) + ".tmp")
    try:
        with open(temporary, "w", encoding="utf-8", newline="") as handle:
            handle.write(text)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def atomic_json(path, data):
    atomic_text(path, json.dumps(data, ensure_ascii=False, indent=2))


_DELIMITERS = (("$$", "$$"), ("\\[", "\\]"), ("\\(", "\\)"), ("$", "$"))
_SPACE = re.compile(r"\s+")


def sanitize_tex(text):
    """Drops one pair of math delimiters around the whole content and folds white space runs
    (a blank line inside math is an error in TeX) into one blank."""
    value = text.strip()
    for opening, closing in _DELIMITERS:
        if len(value) > len(opening) + len(closing) and value.startswith(opening) and value.endswith(closing):
            inner = value[len(opening):len(value) - len(closing)]
            if opening not in inner and closing not in inner:  # "$a$ + $b$" is two spans, not one
                value = inner.strip()
            break
    return _SPACE.sub(" ", value)
