#!/bin/sh
# Installs the pinned npm packages of the browser-terminal ZModem peer (package-lock.json) into
# node_modules beside this file; nothing global. Does nothing when they are there already.
set -eu
cd "$(dirname "$0")"
if [ -f node_modules/zmodem.js/package.json ] && node -e '
  const lock = require("./package-lock.json").packages;
  for (const [p, v] of Object.entries(lock))
    if (p && require("./" + p + "/package.json").version !== v.version) process.exit(1);' 2>/dev/null; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error
