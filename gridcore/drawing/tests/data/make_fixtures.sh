#!/bin/sh
# Remakes the drawing fixtures from their committed sources with LibreOffice
# headless (a private profile in a temp dir). The .xls files are committed.
# band.png and band.jpg are the pictures embedded in lo_band.fods.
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
ls -l "$here"/*.xls
