#!/bin/sh
# Remakes the real-writer fixtures from their committed sources:
#   *.fods       -> *.xls with LibreOffice headless (a private profile in a temp dir)
#   xlwt_*.py    -> *.xls with python3-xlwt
# The .xls files are committed; the build needs neither tool.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../../scripts/fods-to-xls" "$here" "$here"
cd "$here"
for script in xlwt_*.py; do
  /usr/bin/python3 "$script" "${script%.py}.xls"
done
ls -l "$here"/*.xls
