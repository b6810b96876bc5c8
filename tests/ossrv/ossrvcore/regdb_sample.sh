#!/bin/sh
# Makes the sample database with tools/regdb from its text, then checks what
# regdb dumps and what the independent reader scripts/regdb-read.py finds in
# the file against the expected dump; the same for an edit of a copy.
# The reader runs under $PYTHON3 when set (the build's interpreter).
# usage: regdb_sample.sh REGDB SOURCE_DIR OUT_DB
set -eu
regdb=$1 src=$2 db=$3
data=$src/tests/data/regdb
sh "$src/scripts/run32" "$regdb" create "$db" "$data/sample.txt"
sh "$src/scripts/run32" "$regdb" dump "$db" > "$db.dump"
diff -u "$data/sample.dump" "$db.dump"
"${PYTHON3:-python3}" "$src/scripts/regdb-read.py" "$db" > "$db.read"
diff -u "$data/sample.dump" "$db.read"
cp "$db" "$db.edit"
sh "$src/scripts/run32" "$regdb" edit "$db.edit" "$data/edit.txt"
sh "$src/scripts/run32" "$regdb" dump "$db.edit" > "$db.edit.dump"
diff -u "$data/edit.dump" "$db.edit.dump"
"${PYTHON3:-python3}" "$src/scripts/regdb-read.py" "$db.edit" > "$db.edit.read"
diff -u "$data/edit.dump" "$db.edit.read"
