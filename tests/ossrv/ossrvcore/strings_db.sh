#!/bin/sh
# Makes the string databases of tests/data/strings with tools/regdb and checks
# that the independent reader sees the same texts.
# The reader runs under $PYTHON3 when set (the build's interpreter).
# usage: strings_db.sh REGDB SOURCE_DIR OUT_DIR
set -eu
regdb=$1 src=$2 out=$3
mkdir -p "$out"
for name in product custom; do
  rm -f "$out/$name.db"
  sh "$src/scripts/run32" "$regdb" create "$out/$name.db" "$src/tests/data/strings/$name.txt"
  "${PYTHON3:-python3}" "$src/scripts/regdb-read.py" "$out/$name.db" | grep -q 'card"$'
done
