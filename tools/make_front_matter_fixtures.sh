#!/usr/bin/env bash
# Remakes the pdfTeX-made first pages of the front matter tests from their sources:
# code/title_page_reader/tests/tex/*.tex -> *.pdf beside them (files starting with "_" are shared
# parts, not pages). Needs pdflatex with pxfonts, lmodern and hyperref (Debian:
# texlive-latex-base, texlive-latex-recommended, texlive-fonts-recommended). The tests read the
# committed PDFs; CI does not run TeX.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)/code/title_page_reader/tests/tex
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=0 FORCE_SOURCE_DATE=1
cp "$src"/*.tex "$work/"
for tex in "$src"/[!_]*.tex; do
  name=$(basename "$tex" .tex)
  (cd "$work" && pdflatex -interaction=nonstopmode -halt-on-error "$name.tex" >/dev/null) ||
    { tail -30 "$work/$name.log"; exit 1; }
  cp "$work/$name.pdf" "$src/$name.pdf"
  echo "$src/$name.pdf: $(stat -c %s "$src/$name.pdf") bytes"
done
