#!/bin/sh
# Remakes the adapter's fixtures from their committed .fods sources with
# LibreOffice headless (a private profile in a temp dir). The .xls are committed.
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
