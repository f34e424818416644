#!/usr/bin/env bash
# Checks that every include between the folders of src/ runs downwards:
#   app      the composition root: main, start-up, the operator's file parser
#   loop     the demodulation workers, which drive the modules block by block
#   dsp tuner stream console monitor
#            the modules: each includes its own folder and core, no other module
#   core     the ground: records, config reader, event log, operating system
#            calls, the operator's settings; includes only itself
# A file may include its own folder or a lower layer. An include of a higher
# layer, of another module of the same layer, or of a folder this table does
# not place is printed as FILE:LINE: and the script fails.
# Usage: check-layers.sh [SOURCE_FOLDER] (src/ of this tree when not given).
set -euo pipefail
root=${1:-"$(dirname "$0")/../src"}

layer_of() {
  case $1 in
    core) echo 0 ;;
    dsp | tuner | stream | console | monitor) echo 1 ;;
    loop) echo 2 ;;
    app) echo 3 ;;
    *) echo "" ;;
  esac
}

status=0
while IFS= read -r file; do
  relative=${file#"$root"/}
  folder=${relative%%/*}
  own=$(layer_of "$folder")
  if [ -z "$own" ]; then
    echo "$relative: folder $folder has no layer"
    status=1
    continue
  fi
  while IFS=: read -r line target; do
    included=${target%%/*}
    [ "$included" = "$folder" ] && continue
    theirs=$(layer_of "$included")
    if [ "$included" = "$target" ] || [ -z "$theirs" ]; then
      echo "$relative:$line: $folder includes \"$target\", which no layer holds"
      status=1
    elif [ "$theirs" -ge "$own" ]; then
      echo "$relative:$line: $folder (layer $own) includes $included (layer $theirs)"
      status=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
             sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/' || true)
done < <(find "$root" -mindepth 2 -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
exit $status
