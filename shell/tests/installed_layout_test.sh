#!/usr/bin/env bash
# RovuQX.exe under wine, in an X server of its own, in the installed layout that
# scripts/package-windows writes from the build:
#   installed_layout_test.sh <build> <windows build> <work folder> <pdf>
# The layout is packed into the work folder, its zip unpacked beside it and compared with the
# folder, and the unpacked copy run by installed_layout_tests.exe, with the fake WebView2 loader
# beside the program in place of the real one, which the layout cannot ship from here.
# $WINEPREFIX names the prefix (tools/run_under_wine.sh makes it when it is not made).
set -euo pipefail
build=$1 windows=$2 work=$3 pdf=$4
src=$(cd "$(dirname "$0")/../.." && pwd)

# Wine's drive Z: is the root of the Linux file system.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

rm -rf "$work"
mkdir -p "$work"
ROVUQX_BUILD_DIR=$build ROVUQX_WINDOWS_BUILD_DIR=$windows "$src/scripts/package-windows" --out "$work/package"
mkdir "$work/install"
(cd "$work/install" && unzip -q "$work/package/RovuQX.zip")
diff -r "$work/package/RovuQX" "$work/install/RovuQX" || { echo "the zip differs from the folder" >&2; exit 1; }
cp "$windows/bin/fake_webview2/WebView2Loader.dll" "$work/install/RovuQX/"
ROVUQX_INSTALL_UNDER_TEST=$(windows_path "$work/install/RovuQX") ROVUQX_TEST_PDF=$(windows_path "$pdf") \
  "$src/tools/run_under_wine.sh" --display "$windows/bin/installed_layout_tests.exe"
# A layout takes over 100 MB: only a failed run's stays for a look.
rm -rf "$work"
