#!/bin/sh
# Remakes the adapter's fixtures from their committed .fods sources with
# LibreOffice headless (a private profile in a temp dir). The .xls are committed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../../../scripts/fods-to-xls" "$here" "$here"
