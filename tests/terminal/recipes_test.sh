#!/usr/bin/env bash
# recipes_test.sh TARSEL SOURCE_DIR readme-picocom|man-picocom|readme-minicom|readme-tio
# The terminal-program recipes of the README and of tarsel(1), taken from the documents and run as
# written (only the device is this test's pty), in tmux, with lrzsz on the other end of the line.
set -u
tarsel=$1 src=$2 recipe=$3
for tool in tmux socat sz rz picocom minicom tio groff col; do
  command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }
done
sock="trc$$"
. "$(dirname "$0")/terminal_lib.sh"
export HOME="$work/home" PATH="$(dirname "$tarsel"):$PATH"
mkdir -p "$HOME/incoming" "$HOME/in" "$work/snd"
head -c 3000 /dev/urandom > "$work/snd/data.bin"
open_pty_pair

# The fenced block after "<!-- recipe: NAME -->" in the README, continuation lines joined.
readme_block() {
  awk -v m="<!-- recipe: $1 -->" '$0 == m {f = 1; next} f && /^```/ {if (in_) exit; in_ = 1; next} f && in_' \
    "$src/README.md" | sed -e ':a' -e '/\\$/N; s/\\\n */ /; ta'
}
# The picocom example of the rendered manual page, continuation lines joined.
man_picocom() {
  groff -man -Tascii "$src/docs/man/tarsel.1" 2>/dev/null | col -b | sed -n '/^ *picocom /,/ttyUSB0/p' |
    sed -e 's/^ *//' -e ':a' -e '/\\$/N; s/\\\n */ /; ta'
}
# Starts lrzsz's `sz` on the other end, as the remote side would.
remote_sz() {
  (cd "$work/snd" && exec socat -b65536 GOPEN:"$work/b",raw,echo=0 EXEC:"sz -q data.bin") 2>/dev/null &
  peer=$!
}
expect_file() {  # expect_file PATH: the file arrived whole
  local i
  for ((i = 0; i < 100; i++)); do cmp -s "$work/snd/data.bin" "$1" && return 0; sleep 0.1; done
  fail "the file did not arrive intact at $1"
}

case "$recipe" in
  readme-picocom | man-picocom)
    if [ "$recipe" = readme-picocom ]; then cmd=$(readme_block picocom); dest="$HOME/incoming"
    else cmd=$(man_picocom); dest="$HOME/in"; fi
    [ -n "$cmd" ] || fail "no picocom recipe found"
    cmd=${cmd//\/dev\/ttyUSB0/$line}
    tmux -L "$sock" new-session -d -s T -x 150 -y 40 "$cmd; sleep 30"
    wait_screen "Terminal ready" 5 || fail "picocom did not start: $cmd"
    tmux -L "$sock" send-keys -t T C-a C-r
    wait_screen '\*\*\* file:' 5 || fail "no file prompt"
    tmux -L "$sock" send-keys -t T Enter
    sleep 0.5
    remote_sz
    wait_screen "tarsel: 1 file ok" 30 || fail "no summary from tarsel"
    expect_file "$dest/data.bin"
    ;;
  readme-minicom)
    block=$(readme_block minicom)
    [ -n "$block" ] || fail "no minicom recipe found"
    { printf 'pu port             %s\npu baudrate         115200\npu rtscts           No\n' "$line"
      printf 'pu xonxoff          No\npu minit\npu mreset\npu mhangup\npu askdndir         No\n'
      printf '%s\n' "${block//\/home\/me/$HOME}"; } > "$HOME/.minirc.tarsel"
    tmux -L "$sock" new-session -d -s T -x 120 -y 35 "minicom -o tarsel; sleep 30"
    wait_screen "Press CTRL-A Z" 10 || fail "minicom did not start"
    # Nobody presses a key: the remote side starts sz, and minicom's auto-ZModem runs tarsel.
    remote_sz
    wait_screen "tarsel: 1 file ok" 30 || fail "the automatic ZModem start did not run tarsel"
    expect_file "$HOME/incoming/data.bin"
    ;;
  readme-tio)
    cmd=$(readme_block tio)
    [ -n "$cmd" ] || fail "no tio recipe found"
    cmd=${cmd//\/dev\/ttyUSB0/$line}
    cp "$work/snd/data.bin" "$work/snd/report.pdf"
    # A shell in the pane, as a user has: tio runs in it, and the recipe is typed into it after.
    tmux -L "$sock" new-session -d -s T -x 120 -y 35 "cd $work/snd && PS1='$ ' exec bash --norc -i"
    sleep 0.3
    tmux -L "$sock" send-keys -t T "tio $line" Enter
    wait_screen "Connected" 5 || fail "tio did not start"
    # While tio holds the line, tarsel refuses it.
    out=$("$tarsel" send -q -p zmodem -l "$line" "$work/snd/report.pdf" 2>&1); rc=$?
    [ $rc = 1 ] || fail "a line tio holds: exit $rc, expected 1 ($out)"
    echo "$out" | grep -q "is in use by another program" || fail "no clear message: $out"
    # The recipe: quit tio, send, tio again.
    mkdir -p "$work/rcv"
    (cd "$work/rcv" && exec socat -b65536 GOPEN:"$work/b",raw,echo=0 EXEC:"rz -q") 2>/dev/null &
    peer=$!
    tmux -L "$sock" send-keys -t T C-t q
    sleep 0.5
    wait_screen '^\$ *$' 5 || fail "tio did not quit"
    tmux -L "$sock" send-keys -t T "clear; $cmd" Enter
    for ((i = 0; i < 100; i++)); do cmp -s "$work/snd/data.bin" "$work/rcv/report.pdf" && break; sleep 0.1; done
    cmp -s "$work/snd/data.bin" "$work/rcv/report.pdf" || fail "the file did not arrive"
    wait_screen "Connected" 10 || fail "tio did not start again after the transfer"
    ;;
  *) fail "unknown recipe $recipe" ;;
esac
echo "ok: $recipe"
