#!/usr/bin/env bash
# Fails when an #include in src/ runs up a layer or sideways between engines.
# The layers, lowest first:  platform <- shell <- engines (xymodem zmodem kermit bplus) <- server;
# host stands beside the server and sees only the platform and the B+ remote host (bplus_remote, the
# far end `tarsel loop -p bplus` runs), which sees the platform only. platform/fltk is the window module,
# loaded at run time: nothing includes from it.
#   tools/check_layers.sh              checks the tree
#   tools/check_layers.sh --self-test  shows on a small tree that a downward include passes and an
#                                      upward one fails
set -u
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

if [ "${1:-}" = "--self-test" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/src/platform" "$tmp/src/host"
  printf '#pragma once\n' > "$tmp/src/platform/low.h"
  printf '#pragma once\n#include "platform/low.h"\n' > "$tmp/src/host/up.h"
  if ! out=$(TARSEL_LAYER_ROOT=$tmp "$self"); then
    echo "check_layers self-test: a downward include was rejected: $out"; exit 1
  fi
  printf '#pragma once\n#include "host/up.h"\n' > "$tmp/src/platform/low.h"
  if out=$(TARSEL_LAYER_ROOT=$tmp "$self"); then
    echo "check_layers self-test: an upward include (platform -> host) passed: $out"; exit 1
  fi
  case "$out" in
    *'src/platform/low.h includes "host/up.h"'*) ;;
    *) echo "check_layers self-test: the upward include failed without naming it: $out"; exit 1 ;;
  esac
  echo "check_layers self-test: a downward include passes, an upward one fails"
  exit 0
fi

cd "${TARSEL_LAYER_ROOT:-$(dirname "$0")/..}"

allowed() {  # allowed FOLDER -> the folders its files may include from
  case "$1" in
    platform)                      echo "platform resources" ;;
    platform/fltk)                 echo "platform platform/fltk resources" ;;
    shell)                         echo "platform shell" ;;
    xymodem|zmodem|kermit|bplus)   echo "shell $1" ;;
    server)                        echo "platform shell xymodem zmodem kermit bplus server" ;;
    bplus_remote)                  echo "platform bplus_remote" ;;
    host)                          echo "platform bplus_remote host" ;;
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
