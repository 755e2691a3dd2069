#!/usr/bin/env bash
# Starts larkspur on a private Xvfb display and grabs the screen.
set -u
app=$1 grab=$2 out=$3
command -v Xvfb >/dev/null || { echo "no Xvfb"; exit 77; }
mkdir -p "$(dirname "$out")"
export HOME=$(mktemp -d)
trap 'kill $app_pid $x_pid 2>/dev/null; rm -rf "$HOME"' EXIT

. "$(dirname "$0")/../e2e/lib.sh"
lk_xvfb 90 130

export DISPLAY=$display QT_QPA_PLATFORM=xcb
"$app" >/dev/null 2>&1 &
app_pid=$!
for _ in $(seq 40); do
  sleep 0.25
  "$grab" "$out" && exit 0
done
echo "larkspur showed no title bar"
exit 1
