#!/bin/sh
# The database engine's 8-bit build (regdb9x) and its UTF-16 build (regdb)
# write byte-identical files from the sample text, and each dumps the other's
# file as the expected text: stored databases do not depend on the text width.
# usage: regdb_widths.sh REGDB REGDB9X SOURCE_DIR OUT_DIR
set -eu
regdb=$1 regdb9x=$2 src=$3 out=$4
data=$src/tests/data/regdb
mkdir -p "$out"
rm -f "$out/wide.db" "$out/narrow.db"
sh "$src/scripts/run32" "$regdb" create "$out/wide.db" "$data/sample.txt"
sh "$src/scripts/run32" "$regdb9x" create "$out/narrow.db" "$data/sample.txt"
cmp "$out/wide.db" "$out/narrow.db"
sh "$src/scripts/run32" "$regdb9x" dump "$out/wide.db" > "$out/narrow.dump"
diff -u "$data/sample.dump" "$out/narrow.dump"
sh "$src/scripts/run32" "$regdb" dump "$out/narrow.db" > "$out/wide.dump"
diff -u "$data/sample.dump" "$out/wide.dump"
