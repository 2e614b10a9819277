#!/bin/sh
# Remakes the real-writer fixtures from their committed sources:
#   *.fods       -> *.xls with LibreOffice headless (a private profile in a temp dir)
#   xlwt_*.py    -> *.xls with python3-xlwt
# The .xls files are committed; the build needs neither tool.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$here"
for src in *.fods; do
  soffice --headless -env:UserInstallation="file://$tmp/lo" \
    --convert-to 'xls:MS Excel 97' --outdir "$tmp/out" "$src" >/dev/null
done
cp "$tmp"/out/*.xls "$here"/
for script in xlwt_*.py; do
  /usr/bin/python3 "$script" "${script%.py}.xls"
done
ls -l "$here"/*.xls
