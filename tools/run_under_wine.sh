#!/usr/bin/env bash
# Runs a Windows program under wine in the prefix $WINEPREFIX, which it makes once:
#   run_under_wine.sh --prefix                          make the prefix when it is not made yet
#   run_under_wine.sh [--display] <program.exe> [args]  run the program (--display: inside an X
#                                                       server of its own (Xvfb), for programs with
#                                                       windows)
# The making is serialised by a lock beside the prefix and marked done only when wineboot and the
# wine server have finished, so tests started side by side, or a run cut off halfway, never use a
# half-made prefix. The program's exit code is the script's.
# A prefix's wine server and desktop process are shared by every program run in it, and the
# desktop keeps the X display of the program that started it: programs with windows therefore run
# in a copy of the prefix, $WINEPREFIX-display (made with it), one at a time, and its wine server
# is ended after each, so that the next one's desktop is on its own display.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the prefix}"
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko: the programs need neither, and wineboot would offer to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="

ensure_prefix() {
  local done_mark="$WINEPREFIX/.rovuqx-prefix-made"
  [ -f "$done_mark" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$done_mark" ]; then
    rm -rf "$WINEPREFIX"
    rm -rf "$WINEPREFIX-display"
    wineboot --init >/dev/null 2>&1
    wineserver --wait
    # The copy shares the prefix's files by hard links, except the registry and the other files at
    # its top, which the wine server rewrites in place.
    cp -al "$WINEPREFIX" "$WINEPREFIX-display"
    find "$WINEPREFIX" -maxdepth 1 -type f -exec cp --remove-destination {} "$WINEPREFIX-display/" \;
    touch "$done_mark"
  fi
  exec 9>&-
}

display=
case "${1:-}" in
  --prefix) ensure_prefix; exit 0 ;;
  --display) display=1; shift ;;
esac
[ $# -ge 1 ] || { echo "usage: run_under_wine.sh [--prefix | [--display] program.exe [args...]]" >&2; exit 2; }
ensure_prefix
if [ -z "$display" ]; then
  exec wine "$@"
fi
export WINEPREFIX="$WINEPREFIX-display"
exec 7>"$WINEPREFIX.lock"
flock 7
# The X server picks a free display number itself (-displayfd), so that programs started side by
# side never race for one, as choosing the number beforehand would.
exec 8< <(Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x1024x24 2>/dev/null)
xvfb=$!
read -r -u 8 number || { echo "run_under_wine.sh: Xvfb did not start" >&2; exit 1; }
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
status=0
DISPLAY=":$number" wine "$@" || status=$?
# The next program's desktop must start on its own display.
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
exit "$status"
