#!/usr/bin/env bash
# Remakes the pdfTeX-made fixture papers of the native page tests from their sources:
# code/engine_native/tests/tex/*.tex -> *.pdf beside them. Needs pdflatex with the booktabs,
# lineno, fancyhdr and lmodern packages (Debian: texlive-latex-base, texlive-latex-recommended,
# texlive-latex-extra).
# The tests read the committed PDFs; CI does not run TeX.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)/code/engine_native/tests/tex
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=0 FORCE_SOURCE_DATE=1
for tex in "$src"/*.tex; do
  name=$(basename "$tex" .tex)
  cp "$tex" "$work/"
  # Twice, so that cross-references settle.
  for _ in 1 2; do
    (cd "$work" && pdflatex -interaction=nonstopmode -halt-on-error "$name.tex" >/dev/null) ||
      { tail -30 "$work/$name.log"; exit 1; }
  done
  cp "$work/$name.pdf" "$src/$name.pdf"
  echo "$src/$name.pdf: $(stat -c %s "$src/$name.pdf") bytes"
done
