#!/bin/bash
# with-xvfb.sh CMD... : runs CMD with DISPLAY set to a private Xvfb. Xvfb picks a free display
# itself (-displayfd), so parallel tests never race for one. Without Xvfb the tests cannot show
# anything: that is a failure (`./dev` installs xvfb), unless TARSEL_ALLOW_NO_XVFB=1 asks to run
# them without a display (those that need one then skip themselves).
set -u
if ! command -v Xvfb >/dev/null; then
  if [ "${TARSEL_ALLOW_NO_XVFB:-0}" = 1 ]; then
    echo "with-xvfb.sh: Xvfb not installed, running without a display" >&2
    exec env -u DISPLAY "$@"
  fi
  echo "with-xvfb.sh: Xvfb is not installed (apt-get install xvfb)" >&2
  exit 1
fi
tmp=$(mktemp -d)
xpid=
trap '[ -n "$xpid" ] && kill $xpid 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT
mkfifo "$tmp/dpy"
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$tmp/dpy" 2>"$tmp/log" &
xpid=$!
read -t 10 num < "$tmp/dpy" || { echo "Xvfb did not start:"; cat "$tmp/log"; exit 1; }
DISPLAY=:$num "$@"
