#!/bin/sh
# Writes App's dynamic list: the vague-linkage data of its objects (template
# statics, inline variables, guard variables, the vtables and type info of
# templates and of classes without a key function). An executable that links
# App may define the same ones, and both must then use one copy. Everything
# else binds inside App when it is linked. The vtable and type info of a
# Q_OBJECT class are left out: its key function, metaObject(), is App's, so
# only App defines them.
# Usage: preemptible_data.sh NM OUTPUT OBJECT...
set -eu
nm=$1
out=$2
shift 2
"$nm" -g --defined-only -P "$@" | awk '
  $2 == "V" || $2 == "u" { weak[$1] = 1 }
  $2 == "T" && $1 ~ /^_ZNK.*10metaObjectEv$/ {
    c = substr($1, 5, length($1) - 4 - 14)
    own["_ZTVN" c "E"] = 1; own["_ZTIN" c "E"] = 1; own["_ZTSN" c "E"] = 1
  }
  END { for (s in weak) if (!(s in own)) print s }' | LC_ALL=C sort >"$out.names"
{
  echo "{"
  sed 's/.*/  "&";/' "$out.names"
  echo "};"
} >"$out.new"
rm -f "$out.names"
mv -f "$out.new" "$out"
