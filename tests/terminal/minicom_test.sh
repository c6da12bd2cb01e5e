#!/usr/bin/env bash
# minicom_test.sh TARSEL send|receive
# minicom, configured by the minirc fragment below (the one the README documents), runs tarsel as
# its ZModem upload/download protocol inside tmux; lrzsz is the peer on the other end of a pty pair.
set -u
tarsel=$1 dir=$2
for tool in minicom tmux socat rz sz; do
  command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }
done
sock="tmc$$"
. "$(dirname "$0")/terminal_lib.sh"
mkdir -p "$work/home" "$work/snd" "$work/rcv"
head -c 3000 /dev/urandom > "$work/snd/data.bin"
open_pty_pair

cat > "$work/home/.minirc.tarsel" <<RC
pu port             $line
pu baudrate         115200
pu bits             8
pu parity           N
pu stopbits         1
pu rtscts           No
pu xonxoff          No
pu minit
pu mreset
pu mhangup
pu fselw            No
pu askdndir         No
pu pname1           YUNYNtarsel-zmodem
pu pprog1           $tarsel send -p zmodem --stdio
pu pname2           NDNYNtarsel-zmodem
pu pprog2           $tarsel receive -p zmodem --stdio -d $work/rcv
RC
tmux -L "$sock" new-session -d -s T -x 120 -y 35 "HOME=$work/home minicom -o tarsel; sleep 30"
wait_screen "Press CTRL-A Z" 10 || fail "minicom did not start"
before=$(stty -F "$line" -g)

if [ "$dir" = send ]; then
  (cd "$work/rcv" && exec socat -b65536 GOPEN:"$work/b",raw,echo=0 EXEC:"rz -q -y") 2>/dev/null &
  peer=$!
  tmux -L "$sock" send-keys -t T C-a s
  wait_screen "tarsel-zmodem" 5 || fail "no upload menu"
  tmux -L "$sock" send-keys -t T Enter
  wait_screen "enter file names" 5 || fail "no file name prompt"
  tmux -L "$sock" send-keys -t T "$work/snd/data.bin" Enter
else
  tmux -L "$sock" send-keys -t T C-a r
  wait_screen "tarsel-zmodem" 5 || fail "no download menu"
  tmux -L "$sock" send-keys -t T Enter
  sleep 0.5
  (cd "$work/snd" && exec socat -b65536 GOPEN:"$work/b",raw,echo=0 EXEC:"sz -q data.bin") 2>/dev/null &
  peer=$!
fi
wait_screen "READY: press any key" 60 || fail "the transfer did not end"
tmux -L "$sock" capture-pane -p -t T | grep -Eq "tarsel: 1 file ok" || fail "no summary saying 1 file ok"
for ((i = 0; i < 100; i++)); do kill -0 $peer 2>/dev/null || break; sleep 0.1; done
kill $peer 2>/dev/null
wait $peer 2>/dev/null
peer=""
cmp "$work/snd/data.bin" "$work/rcv/data.bin" || fail "the file did not arrive intact"
tmux -L "$sock" send-keys -t T Enter
after=$(stty -F "$line" -g)
[ "$before" = "$after" ] || fail "line settings changed: $before -> $after"
check_typing_passes minicom
echo "ok: minicom zmodem $dir"
