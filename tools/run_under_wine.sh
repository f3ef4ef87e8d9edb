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
# desktop keeps the X display of the program that started it: a program with windows therefore
# runs in a copy of the prefix of its own, $WINEPREFIX-display-<program name>, with its own X
# server, so that programs with windows run side by side. A copy is made once per program name
# (and again when the prefix is made anew) and reused; runs of one program name take turns under
# the copy's lock, and its wine server is ended after each, so that the next one's desktop is on
# its own display.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the prefix}"
export WINEPREFIX WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko: the programs need neither, and wineboot would offer to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
# The mark's name changes with what the making sets up, so that older prefixes are made anew.
prefix_mark="$WINEPREFIX/.rovuqx-prefix-made-node"

# Wine finds the system's fonts through fontconfig but has none of the Windows fonts with Chinese
# glyphs: the names the programs ask for, and the fonts wine falls back on for the glyphs its UI
# fonts lack, are mapped to the CJK font of the test setup (fonts-wqy-microhei).
cjk_fonts() {
  local face="WenQuanYi Micro Hei"
  local key='HKLM\Software\Microsoft\Windows NT\CurrentVersion'
  local name
  for name in "Microsoft YaHei" "Microsoft YaHei UI" "SimSun" "NSimSun" "Segoe UI"; do
    wine reg add "$key\\FontSubstitutes" /v "$name" /t REG_SZ /d "$face" /f >/dev/null
  done
  for name in "Tahoma" "MS Shell Dlg" "MS Shell Dlg 2" "Microsoft Sans Serif" "MS Sans Serif"; do
    wine reg add "$key\\FontLink\\SystemLink" /v "$name" /t REG_MULTI_SZ /d "wqy-microhei.ttc,$face" /f >/dev/null
  done
}

# Copies the prefix $1 to $2: its files by hard links, but for the registry and the other files at
# its top, which the wine server rewrites in place.
snapshot() {
  cp -al "$1" "$2"
  rm -f "$2/${prefix_mark##*/}"
  find "$1" -maxdepth 1 -type f ! -name "${prefix_mark##*/}" -exec cp --remove-destination {} "$2/" \;
}

ensure_prefix() {
  [ -f "$prefix_mark" ] && [ -d "$WINEPREFIX-base" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$prefix_mark" ] || [ ! -d "$WINEPREFIX-base" ]; then
    rm -rf "$WINEPREFIX" "$WINEPREFIX-base"
    wineboot --init >/dev/null 2>&1
    cjk_fonts
    # Wine tells programs they run on Windows 7 unless told otherwise, and Node's Windows build
    # (the math checker's) refuses to start below Windows 8.1.
    wine reg add 'HKCU\Software\Wine\AppDefaults\node.exe' /v Version /t REG_SZ /d win10 /f >/dev/null
    wineserver --wait
    # The copies for programs with windows are made from this snapshot, in which nothing ever
    # runs: the prefix itself changes under them (its programs make and remove temporary files).
    snapshot "$WINEPREFIX" "$WINEPREFIX-base"
    touch "$prefix_mark"
  fi
  exec 9>&-
}

# Makes the copy $1 of the prefix unless it is there, made from the prefix's snapshot. The
# caller holds the copy's lock. The copy shares the prefix's files by hard links, except the
# registry and the other files at its top, which the wine server rewrites in place; it is built
# under a temporary name and renamed whole, so that a run cut off halfway leaves no half copy.
ensure_copy() {
  local copy=$1
  local mark="$copy/.rovuqx-copy-made"
  if [ -f "$mark" ] && [ ! "$prefix_mark" -nt "$mark" ]; then
    return 0
  fi
  rm -rf "$copy" "$copy.making"
  snapshot "$WINEPREFIX-base" "$copy.making"
  touch "$copy.making/.rovuqx-copy-made"
  mv "$copy.making" "$copy"
}

display=
case "${1:-}" in
  --prefix) ensure_prefix; exit 0 ;;
  --display) display=1; shift ;;
esac
[ $# -ge 1 ] || { echo "usage: run_under_wine.sh [--prefix | [--display] program.exe [args...]]" >&2; exit 2; }
ensure_prefix
if [ -z "$display" ]; then
  # Through a file: the console host that wine starts for a child given a console of its own
  # inherits the program's descriptors and can outlive it, which would hold the caller's pipe
  # (CTest's) open after the program has ended.
  out=$(mktemp)
  status=0
  wine "$@" >"$out" 2>&1 </dev/null || status=$?
  cat "$out"
  rm -f "$out"
  exit "$status"
fi
name=$(basename "$1")
name=${name%.exe}
copy="$WINEPREFIX-display-$name"
exec 7>"$copy.lock"
flock 7
ensure_copy "$copy"
export WINEPREFIX="$copy"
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
