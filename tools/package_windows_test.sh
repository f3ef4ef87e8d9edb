#!/usr/bin/env bash
# scripts/package-windows against planted faults: its DLL check fails on each and passes on each
# sound layout; the packaging copies a dynamically linked worker's DLLs beside it, and a failed
# packaging leaves the earlier package as it was.
#   package_windows_test.sh <build> <windows build> <work folder>
set -euo pipefail
build=$1 windows=$2 work=$3
src=$(cd "$(dirname "$0")/.." && pwd)
package=$src/scripts/package-windows
export ROVUQX_BUILD_DIR=$build ROVUQX_WINDOWS_BUILD_DIR=$windows
rm -rf "$work"
mkdir -p "$work"
failed=0

# Renames the import <old> of the PE file <file> to <new>, a name of the same length.
rename_import() {
  python3 - "$@" <<'EOF'
import sys
path, old, new = sys.argv[1], sys.argv[2].encode() + b"\0", sys.argv[3].encode() + b"\0"
assert len(old) == len(new)
data = open(path, "rb").read()
assert data.count(old) >= 1, f"{path} has no import {old!r}"
open(path, "wb").write(data.replace(old, new, 1))
EOF
}

# A layout of the built programs, with the tests' fake worker as its worker.
layout() {
  rm -rf "$work/layout"
  mkdir -p "$work/layout/app" "$work/layout/runtime"
  cp "$windows/bin/RovuQX.exe" "$work/layout/"
  cp "$windows/bin/RovuQXUpdateHelper.exe" "$work/layout/app/"
  cp "$windows/bin/fake_worker.exe" "$work/layout/runtime/rovuqx-worker.exe"
}

# expect <what> pass|fail [text the output must hold]: runs the rest of the line after --.
expect() {
  local what=$1 outcome=$2 text=${3:-} status=0
  shift 3
  "$@" > "$work/out.txt" 2>&1 || status=$?
  if [ "$outcome" = pass ] && [ "$status" != 0 ]; then
    echo "FAILED (expected to pass): $what"; sed 's/^/  /' "$work/out.txt"; failed=1
  elif [ "$outcome" = fail ] && [ "$status" != 1 ]; then
    echo "FAILED (expected exit 1, got $status): $what"; sed 's/^/  /' "$work/out.txt"; failed=1
  elif [ -n "$text" ] && ! grep -qF -- "$text" "$work/out.txt"; then
    echo "FAILED (no \"$text\" in the output): $what"; sed 's/^/  /' "$work/out.txt"; failed=1
  else
    echo "ok: $what"
  fi
}

layout
expect "the built programs need only Windows' DLLs" pass "" "$package" --check "$work/layout"

rename_import "$work/layout/runtime/rovuqx-worker.exe" KERNEL32.dll ROVUQX99.dll
expect "a worker importing a DLL that is nowhere" fail 'runtime\rovuqx-worker.exe imports ROVUQX99.dll' \
  "$package" --check "$work/layout"

cp "$windows/bin/fake_webview2/WebView2Loader.dll" "$work/layout/ROVUQX99.dll"
expect "the DLL elsewhere in the layout, not beside the worker" fail 'runtime\rovuqx-worker.exe imports ROVUQX99.dll' \
  "$package" --check "$work/layout"

mv "$work/layout/ROVUQX99.dll" "$work/layout/runtime/rovuqx99.DLL"
expect "the DLL beside the worker, its name in another case" pass "" "$package" --check "$work/layout"

rename_import "$work/layout/runtime/rovuqx99.DLL" KERNEL32.dll ROVUQX98.dll
expect "the DLL beside the worker importing a DLL that is nowhere" fail 'runtime\rovuqx99.DLL imports ROVUQX98.dll' \
  "$package" --check "$work/layout"

layout
mkdir -p "$work/layout/runtime/tool"
cp "$windows/bin/fake_worker.exe" "$work/layout/runtime/tool/tool.exe"
rename_import "$work/layout/runtime/tool/tool.exe" KERNEL32.dll ROVUQX99.dll
cp "$windows/bin/fake_webview2/WebView2Loader.dll" "$work/layout/runtime/ROVUQX99.dll"
expect "a program in a subfolder importing a DLL of the folder above" fail 'runtime\tool\tool.exe imports ROVUQX99.dll' \
  "$package" --check "$work/layout"

layout
echo "not a program" > "$work/layout/runtime/broken.dll"
expect "a .dll that is no PE file" fail "cannot read the imports" "$package" --check "$work/layout"

# A worker linked with mingw's runtime as DLLs: the packaging puts them beside it, and only there.
printf '#include <iostream>\n#include <thread>\nint main() { std::thread([] { std::cout << "x"; }).join(); }\n' > "$work/dynamic.cpp"
x86_64-w64-mingw32-g++-posix -O0 "$work/dynamic.cpp" -o "$work/dynamic.exe"
expect "a dynamically linked worker is packed" pass "" "$package" --out "$work/package" --worker "$work/dynamic.exe"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  if [ ! -f "$work/package/RovuQX/runtime/$dll" ]; then
    echo "FAILED: the package has no runtime\\$dll"; failed=1
  fi
done
if [ -n "$(find "$work/package/RovuQX" -maxdepth 1 -iname '*.dll')" ]; then
  echo "FAILED: DLLs beside RovuQX.exe, which needs none"; failed=1
fi
unzip -l "$work/package/RovuQX.zip" > "$work/zip.txt"
grep -qF ' RovuQX/runtime/libstdc++-6.dll' "$work/zip.txt" ||
  { echo "FAILED: the zip lacks the worker's DLLs"; failed=1; }

# The packed math checker finds all of MathJax it loads in the layout (the packages mhchem requires
# included); node judges the same either way.
checker=$work/package/RovuQX/code/equation_lint/checker
printf '%s\n' '[{"tex":"x^2","display":false},{"tex":"\\frac{1}{","display":true},{"tex":"\\ce{H2O}","display":false}]' \
  > "$work/formulas.json"
answer=$(ROVUQX_MATHJAX_JS=$checker/node_modules/mathjax-full/js node "$checker/math_check.cjs" < "$work/formulas.json" || true)
case "$answer" in
  '{"bad":[{"id":1,'*'"checked":3,'*) echo "ok: the packed math checker judges formulas" ;;
  *) echo "FAILED: the packed math checker answered: $answer"; failed=1 ;;
esac

# A failed packaging leaves the earlier folder and zip and nothing of its own.
sum() { (cd "$work/package" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
before=$(sum)
cp "$work/dynamic.exe" "$work/missing.exe"
rename_import "$work/missing.exe" KERNEL32.dll ROVUQX99.dll
expect "a worker importing a DLL that is nowhere is not packed" fail 'runtime\rovuqx-worker.exe imports ROVUQX99.dll' \
  "$package" --out "$work/package" --worker "$work/missing.exe"
if [ "$(sum)" != "$before" ] || [ -n "$(find "$work/package" -mindepth 1 -maxdepth 1 -name '.*')" ]; then
  echo "FAILED: the failed packaging changed the earlier package or left files"; failed=1
fi
# A package takes over 100 MB: only a failed run's stays for a look.
[ "$failed" = 1 ] || rm -rf "$work"
exit "$failed"
