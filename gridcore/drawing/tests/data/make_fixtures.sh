#!/bin/sh
# Remakes the drawing fixtures from their committed sources with LibreOffice
# headless (a private profile in a temp dir). The .xls files are committed.
# band.png and band.jpg are the pictures embedded in lo_band.fods.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../../../scripts/fods-to-xls" "$here" "$here"
