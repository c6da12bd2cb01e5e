#!/usr/bin/env bash
# picocom_test.sh TARSEL PROTOCOL send|receive
# picocom runs tarsel as its send/receive command on one end of a pty pair, inside tmux (keys typed
# with send-keys, the screen read with capture-pane); an independent peer is on the other end.
# Checks: the file arrives intact, the screen shows tarsel's progress and summary, the line's
# settings are as before, and picocom still passes typed text afterwards.
set -u
tarsel=$1 proto=$2 dir=$3
for tool in picocom tmux socat; do
  command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }
done
sock="tpc$$"
. "$(dirname "$0")/terminal_lib.sh"
mkdir -p "$work/snd" "$work/rcv"
head -c 3000 /dev/urandom > "$work/snd/data.bin"
open_pty_pair

tmux -L "$sock" new-session -d -s T -x 150 -y 40 \
  "picocom -q -b 115200 --send-cmd '$tarsel send -p $proto --stdio' \
   --receive-cmd '$tarsel receive -p $proto --stdio -d $work/rcv' $line; sleep 30"
wait_screen "Terminal ready|^$" 5
sleep 0.3
before=$(stty -F "$line" -g)

# The peer on the other end, started first, like a remote system waiting for the transfer.
case "$proto:$dir" in
  zmodem:send) cmd="rz -q -y" ;;          zmodem:receive) cmd="sz -q data.bin" ;;
  xmodem-1k:send) cmd="rx -c -q data.bin" ;; xmodem-1k:receive) cmd="sx -k -q data.bin" ;;
  ymodem:send) cmd="rb -q -y" ;;          ymodem:receive) cmd="sb -k -q data.bin" ;;
  kermit:send) cmd="gkermit -q -r" ;;     kermit:receive) cmd="gkermit -q -s data.bin" ;;
  *) fail "no peer for $proto" ;;
esac
if [ "$dir" = send ]; then peerdir="$work/rcv"; else peerdir="$work/snd"; fi
if [ "$dir" = receive ]; then sleep 0.5; fi  # picocom must be ready to run the receiver first
if [ "$dir" = send ]; then
  (cd "$peerdir" && exec socat -b65536 GOPEN:"$work/b",raw,echo=0 EXEC:"$cmd") 2>/dev/null &
  peer=$!
  tmux -L "$sock" send-keys -t T C-a C-s
  wait_screen '\*\*\* file:' 5 || fail "no file prompt"
  tmux -L "$sock" send-keys -t T "$work/snd/data.bin" Enter
else
  tmux -L "$sock" send-keys -t T C-a C-r
  wait_screen '\*\*\* file:' 5 || fail "no file prompt"
  # XModem carries no name: the name typed at picocom's prompt is where the file goes, as with rx.
  if [ "$proto" = xmodem-1k ]; then tmux -L "$sock" send-keys -t T "got.bin"; fi
  tmux -L "$sock" send-keys -t T Enter
  sleep 0.5
  (cd "$peerdir" && exec socat -b65536 GOPEN:"$work/b",raw,echo=0 EXEC:"$cmd") 2>/dev/null &
  peer=$!
fi
wait_screen "tarsel: ([a-z]+: )?[0-9]+ files? ok" 60 || fail "no summary from tarsel"
wait_screen "exit status|\*\*\* (Terminal ready|resumed)" 10
for ((i = 0; i < 100; i++)); do kill -0 $peer 2>/dev/null || break; sleep 0.1; done
kill $peer 2>/dev/null
wait $peer 2>/dev/null
peer=""

got=$(ls "$work/rcv" | head -1)
[ -n "$got" ] || fail "nothing received"
if [ "$proto:$dir" = xmodem-1k:receive ]; then
  [ "$got" = got.bin ] || fail "the file typed at the prompt is got.bin, stored was $got"
  tmux -L "$sock" capture-pane -p -t T | grep -q "receive: stored as got.bin" || fail "the stored name is not shown"
fi
cmp -n 3000 "$work/snd/data.bin" "$work/rcv/$got" || fail "received file differs"
tmux -L "$sock" capture-pane -p -t T | grep -Eq "tarsel: ([a-z]+: )?1 file ok" || fail "summary does not say 1 file ok"
after=$(stty -F "$line" -g)
[ "$before" = "$after" ] || fail "line settings changed: $before -> $after"

# picocom is still usable: what is typed reaches the other end.
check_typing_passes picocom
echo "ok: picocom $proto $dir"
