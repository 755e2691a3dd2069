#!/usr/bin/env bash
# Runs each fuzz target over a fixed number of inputs grown from its seeds: a
# crash, an out-of-bounds read or a leak fails the run. $1: the fuzz build
# folder, $2: the seeds folder.
set -eu
bin=$1 seeds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in radio:20000 sticker:3000 events:3000; do
  name=${target%%:*} runs=${target#*:}
  mkdir -p "$work/$name"
  cp "$seeds/$name"/* "$work/$name"/
  echo "fuzz_$name: $runs inputs"
  "$bin/fuzz_$name" -runs="$runs" -seed=1 -max_len=4096 -timeout=60 -rss_limit_mb=4096 \
    -artifact_prefix="$work/" "$work/$name" >"$work/$name.log" 2>&1 || {
    tail -60 "$work/$name.log"
    exit 1
  }
done
echo "all fuzz targets ran clean"
