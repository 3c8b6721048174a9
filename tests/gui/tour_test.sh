#!/usr/bin/env bash
# Runs the demo's tour headless (offscreen, on its in-process segment) and
# checks that it ends well and that every screen it promises is a PNG file.
# Usage: tour_test.sh BRENLOW_DEMO DIR
set -euo pipefail
demo=$1
dir=$2
rm -rf "$dir"
status=0
QT_QPA_PLATFORM=offscreen "$demo" --tour "$dir" >"$dir.out" 2>&1 || status=$?
cat "$dir.out"
if ((status != 0)); then
  echo "tour_test: the tour exited with $status"
  exit 1
fi
expected=(01-main-window.png 02-main-window-searched.png 03-main-window-sorted-by-ip.png
  04-main-window-find-ipc.png 05-net-set.png 06-change-ip.png 07-init.png 08-message-box.png
  09-batch-preview.png 10-batch-results.png 11-search-diagnosis.png 12-batch-init-preview.png
  13-batch-init-results.png 14-main-window-states.png)
missing=0
for name in "${expected[@]}"; do
  file=$dir/$name
  if [[ ! -s $file ]] || [[ $(head -c 8 "$file" | od -An -tx1 | tr -d ' \n') != 89504e470d0a1a0a ]]; then
    echo "tour_test: $name was not written as a PNG"
    missing=1
  fi
  grep -qF "$file" "$dir.out" || { echo "tour_test: $name is not listed"; missing=1; }
done
exit $missing
