#!/usr/bin/env bash
# Drives `hearth setup` in a real terminal: tmux types the keys, capture-pane reads the screen. A commit there
# must reach the next boot's tokens 34 and 30; Esc asks before a pending change goes; a short terminal scrolls the
# list to the selection; Ctrl-C gives the terminal back as it was and says what became of the pending change.
set -euo pipefail
hearth=$1
state=$(mktemp -d)
# The server's socket lives in the state directory, so nothing of the server outlives the test.
socket=$state/tmux.sock
session=
trap 'tmux -S "$socket" kill-server 2>/dev/null || true; rm -rf "$state"' EXIT

tmx() { tmux -S "$socket" "$@"; }
screen() { tmx capture-pane -p -t "$session"; }
wait_for() {
  for _ in $(seq 1 100); do
    if screen | grep -q -- "$1"; then return 0; fi
    sleep 0.1
  done
  echo "never saw '$1' on the screen:" >&2
  screen >&2
  return 1
}
keys() { tmx send-keys -t "$session" "$@"; }
# A new session of the given size running the command, with the terminal's settings saved before and after it and
# its exit status shown; the pane stays once it is over. The sessions before it stay too (ending the last one would
# end the server while the next one starts), until the trap ends the server.
start() {
  local columns=$1 rows=$2
  rm -f "$state/before" "$state/after"
  session=setup-$columns-$rows-$RANDOM
  tmx new-session -d -s "$session" -x "$columns" -y "$rows" \
    "stty -g >$state/before; $hearth setup --state $state/store; echo status=\$?; stty -g >$state/after.part; mv $state/after.part $state/after; sleep 30"
}
same_terminal() {
  for _ in $(seq 1 50); do [ -f "$state/after" ] && break; sleep 0.1; done
  cmp -s "$state/before" "$state/after" || { echo "the terminal's settings were not restored" >&2; exit 1; }
}

# Every key the screen takes is on its keys line; Esc with a change pending asks, n keeps the change; the commit.
start 100 30
wait_for "Hearth Platform Configuration"
wait_for "Preferred Resolution at Next Boot.*<Unset>"
wait_for "Up/Down/j/k: move  Enter: open or run  F10: commit and exit  Esc/q: exit"
keys Enter
wait_for "\[\*\] 640x480"
wait_for "Up/Down/j/k: choose  Enter: select  Esc/q: cancel"
keys Down Down Enter
wait_for "Change Preferred Resolution for Next Boot.*<1024x768>"
keys Escape
wait_for "discard the pending change and exit?"
wait_for "y: discard and exit  n/Esc: keep editing  F10: commit and exit"
keys n
wait_for "the change is still pending"
keys Down Enter
wait_for "hearth: committed"
wait_for "status=0"
# Once the browser has left, the form shows as stored.
screen | grep -q "Preferred Resolution at Next Boot *<1024x768>" || { echo "the stored form is not shown" >&2; screen >&2; exit 1; }
same_terminal
report=$("$hearth" boot --json --state "$state/store")
echo "$report" | grep -q '"34": 1024' || { echo "token 34 is not 1024" >&2; exit 1; }
echo "$report" | grep -q '"30": 768' || { echo "token 30 is not 768" >&2; exit 1; }

# Ten rows leave room for three lines of the list: the highlighted option stays in view, the rules say what is cut.
start 60 10
wait_for "Hearth Platform Configuration"
keys Enter Down Down  # the list opens at the stored 1024x768
wait_for "\[\*\] 1920x1080"
wait_for "^-- more above"
keys Up Up Up Up
wait_for "\[\*\] 640x480"
wait_for "^-- more below"
keys Escape
sleep 0.2
keys q
wait_for "hearth: nothing changed"
same_terminal

# Ctrl-C with a change pending: the terminal comes back as it was, the change is not stored, and it is said.
start 100 30
wait_for "Hearth Platform Configuration"
keys Enter Down Enter
wait_for "changed (not yet committed)"
keys C-c
wait_for "hearth: interrupted (Ctrl-C): the pending change was discarded; nothing was stored"
wait_for "status=130"
same_terminal
"$hearth" boot --json --state "$state/store" | grep -q '"platformConfig": "1024x768"' ||
  { echo "the interrupted change was stored" >&2; exit 1; }
echo "setup in a terminal: committed 1024x768 after keeping the change at the question, scrolled a short list, Ctrl-C left it clean"
