#!/usr/bin/env bash
# Drives `hearth setup` in a real terminal: tmux types the keys, capture-pane reads the screen, and the next
# boot must report the chosen resolution in tokens 34 and 30.
set -euo pipefail
hearth=$1
state=$(mktemp -d)
session=hearth-setup-$$
trap 'tmux kill-session -t "$session" 2>/dev/null || true; rm -rf "$state"' EXIT

screen() { tmux capture-pane -p -t "$session"; }
wait_for() {
  for _ in $(seq 1 100); do
    if screen | grep -q "$1"; then return 0; fi
    sleep 0.1
  done
  echo "never saw '$1' on the screen:" >&2
  screen >&2
  return 1
}

tmux new-session -d -s "$session" -x 100 -y 30 "$hearth setup --state $state; sleep 30"
wait_for "Hearth Platform Configuration"
wait_for "Preferred Resolution at Next Boot.*<Unset>"
tmux send-keys -t "$session" Enter
wait_for "\[\*\] 640x480"
tmux send-keys -t "$session" Down Down Enter
wait_for "Change Preferred Resolution for Next Boot.*<1024x768>"
tmux send-keys -t "$session" Down Enter
wait_for "hearth: committed"

report=$("$hearth" boot --json --state "$state")
echo "$report" | grep -q '"34": 1024' || { echo "token 34 is not 1024" >&2; exit 1; }
echo "$report" | grep -q '"30": 768' || { echo "token 30 is not 768" >&2; exit 1; }
echo "setup in a terminal: committed 1024x768; the next boot wrote 1024 and 768 to tokens 34 and 30"
