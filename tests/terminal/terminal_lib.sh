# Shared by the terminal-program tests: a work dir, a tmux server of our own, a pty pair, and
# waits on the screen. Sourced; expects $sock to be set.
work=$(mktemp -d /tmp/tterm.XXXXXX)
# The terminal program's line, named uniquely: lock files go by a line's name (LCK..NAME), and a
# test running beside this one must not hold ours.
line="$work/tty${work##*.}"
cleanup() {
  # The programs in the panes (minicom, tio) go before their line does, and are waited for: a
  # minicom still alive after the test keeps its lock file on the pty's name, which the next test's
  # pty may get, and tarsel then rightly refuses that line.
  local panes p
  panes=$(tmux -L "$sock" list-panes -a -F '#{pane_pid}' 2>/dev/null)
  for p in $panes; do pkill -TERM -P "$p" 2>/dev/null; kill -TERM "$p" 2>/dev/null; done
  for _ in $(seq 50); do
    local alive=0
    for p in $panes; do { kill -0 "$p" 2>/dev/null || pgrep -P "$p" >/dev/null; } && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  tmux -L "$sock" kill-server 2>/dev/null
  [ -n "${relay:-}" ] && kill "$relay" 2>/dev/null
  [ -n "${peer:-}" ] && kill "$peer" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- screen:"; tmux -L "$sock" capture-pane -p -t T 2>/dev/null | grep -v '^$' | tail -20; exit 1; }

# Waits (up to $2 s) until the screen matches the extended regex $1.
wait_screen() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    tmux -L "$sock" capture-pane -p -t T 2>/dev/null | grep -Eq "$1" && return 0
    sleep 0.1
  done
  return 1
}

# A pty pair at $line (the terminal program's line) and $work/b (the peer's end).
open_pty_pair() {
  socat pty,raw,echo=0,link="$line" pty,raw,echo=0,link="$work/b" 2>/dev/null &
  relay=$!
  local i
  for ((i = 0; i < 50; i++)); do [ -e "$work/b" ] && return 0; sleep 0.1; done
  fail "no pty pair"
}

# What the terminal program sends when "hello" is typed must reach the other end of the line.
check_typing_passes() {
  timeout 5 head -c 5 "$work/b" > "$work/typed" &
  local reader=$! pty i child
  pty=$(readlink -f "$work/b")
  # Type only once the reader holds the line open (on a loaded machine 0.3 s was not always enough).
  for ((i = 0; i < 50; i++)); do
    child=$(pgrep -P "$reader" head)
    [ -n "$child" ] && ls -l "/proc/$child/fd" 2>/dev/null | grep -q -- "$pty" && break
    sleep 0.1
  done
  tmux -L "$sock" send-keys -t T "hello"
  wait $reader
  [ "$(cat "$work/typed")" = "hello" ] || fail "$1 does not pass typed text afterwards (got '$(cat "$work/typed")')"
}
