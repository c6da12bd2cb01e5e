#!/usr/bin/env bash
# Fails when an #include in src/ runs up a layer or sideways between engines.
# The layers, lowest first:  platform <- shell <- engines (xymodem zmodem kermit bplus) <- server;
# host stands beside the server and sees only the platform. platform/fltk is the window module,
# loaded at run time: nothing includes from it.
set -u
cd "$(dirname "$0")/.."

allowed() {  # allowed FOLDER -> the folders its files may include from
  case "$1" in
    platform)                      echo "platform resources" ;;
    platform/fltk)                 echo "platform platform/fltk resources" ;;
    shell)                         echo "platform shell" ;;
    xymodem|zmodem|kermit|bplus)   echo "shell $1" ;;
    server)                        echo "platform shell xymodem zmodem kermit bplus server" ;;
    host)                          echo "platform host" ;;
    *)                             echo "" ;;
  esac
}

bad=0
while IFS= read -r file; do
  dir=${file#src/}; dir=${dir%/*}
  ok=$(allowed "$dir")
  if [ -z "$ok" ]; then
    echo "check_layers: $file: folder src/$dir has no place in the layer map (add it to tools/check_layers.sh)"
    bad=1; continue
  fi
  while IFS= read -r inc; do
    target=${inc%/*}
    hit=0
    for a in $ok; do [ "$target" = "$a" ] && hit=1; done
    if [ $hit -eq 0 ]; then
      echo "check_layers: $file includes \"$inc\": src/$dir may include only from: $ok"
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\/[^"]*\)".*/\1/p' "$file")
done < <(find src -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

[ $bad -eq 0 ] && echo "check_layers: every include points down"
exit $bad
