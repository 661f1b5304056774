#!/bin/sh
# Compares the dynamic symbols a built libcorvel defines with the names
# include/corvel.h declares with CORVEL_API: none may be missing, nothing
# else may be exported.
# Every exported name must carry the symbol version node (cmake/corvel.map).
#   [NM=nm] check_exports.sh <libcorvel.so> <corvel.h> [version-node]
set -eu
lib=$1
header=$2
node=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Declared: the identifier right before "(" on CORVEL_API lines (functions),
# or the last identifier before ";" (variables); C++ names keep namespace.
sed -n 's/^ *CORVEL_API \(.*\)$/\1/p' "$header" |
  sed -e 's/(.*//' -e 's/;.*//' | awk '{print $NF}' | sed 's/^\*//' > "$tmp/names"
if grep -q '^namespace base64' "$header"; then
  sed -i -e 's/^Encode$/base64::Encode/' -e 's/^Decode$/base64::Decode/' "$tmp/names"
fi
sort -u "$tmp/names" > "$tmp/declared"

# Defined: demangled, without argument lists, ABI tags and version; the
# version node's own absolute symbol is not a name of the API.
"${NM:-nm}" -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | grep -v '^$' > "$tmp/raw"
sed 's/@.*//' "$tmp/raw" | c++filt |
  sed -e 's/\[abi:[^]]*\]//g' -e 's/(.*//' | sort -u > "$tmp/defined"

status=0
if [ -n "$node" ]; then
  unversioned=$(grep -v "@@$node\$" "$tmp/raw" || true)
  if [ -n "$unversioned" ]; then echo "exported without version $node:"; echo "$unversioned"; status=1; fi
fi
missing=$(comm -23 "$tmp/declared" "$tmp/defined")
extra=$(comm -13 "$tmp/declared" "$tmp/defined")
if [ -n "$missing" ]; then echo "declared but not exported:"; echo "$missing"; status=1; fi
if [ -n "$extra" ]; then echo "exported but not declared:"; echo "$extra"; status=1; fi
[ $status -eq 0 ] && echo "exports match corvel.h ($(wc -l < "$tmp/declared") names)"
exit $status
