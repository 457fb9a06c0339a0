#!/usr/bin/env bats
# What one task may do to others on the node: web-server tasks run one at a
# time, and the LiteSpeed kill spares processes that are not LiteSpeed's.

# shellcheck disable=SC2154 # bats sets stderr
load helpers

setup() { node_setup; }

# A copy of the script in a task directory under STATE/tasks, as the agent
# starts it (with the service's "env" file beside it).
task_script() {
  local dir=$BATS_TEST_TMPDIR/state/tasks/$1
  mkdir -p "$dir"
  cp "$SCRIPT" "$dir/install-webserver.sh"
  printf 'LSWS_SERIAL=\n' >"$dir/env"
  printf '%s' "$dir/install-webserver.sh"
}

# Waits (at most 10 s) until FILE has a line matching the extended RE.
await() {
  local _
  for _ in $(seq 100); do
    grep -Eq -- "$2" "$1" 2>/dev/null && return 0
    /bin/sleep 0.1
  done
  show "never seen in $1: $2"
}

@test "two overlapping tasks run one after the other; a third gives up after its bound" {
  local a b c
  a=$(task_script 0123aaaa)
  b=$(task_script 0123bbbb)
  c=$(task_script 0123cccc)
  # A stops in the middle of its package installation.
  STUB_LOG=$STUB_HOME/a.calls STUB_HOLD="dnf -y install nginx" "$a" --server nginx --current apache >"$BATS_TEST_TMPDIR/a.out" 2>&1 &
  local pid_a=$!
  await "$STUB_HOME/a.calls" "^dnf -y install nginx$"
  STUB_LOG=$STUB_HOME/b.calls VARNHOLT_LOCK_WAIT=60 "$b" --server apache --current apache >"$BATS_TEST_TMPDIR/b.out" 2>&1 &
  local pid_b=$!
  await "$BATS_TEST_TMPDIR/b.out" "==> another web-server task is running on this node; waiting for it \(at most 60 seconds\)$"
  # C waits one second only.
  STUB_LOG=$STUB_HOME/c.calls VARNHOLT_LOCK_WAIT=1 run --separate-stderr "$c" --server nginx --current apache
  died "another web-server task kept running on this node for 1 seconds; nothing was changed, run this task again later"
  [[ ! -s $STUB_HOME/c.calls ]] || show "the refused task ran commands"
  [[ ! -s $STUB_HOME/b.calls ]] || show "B ran while A held the node"
  touch "$STUB_HOME/release"
  wait "$pid_a" || show "A failed: $(cat "$BATS_TEST_TMPDIR/a.out")"
  wait "$pid_b" || show "B failed: $(cat "$BATS_TEST_TMPDIR/b.out")"
  grep -q "^dnf -y install httpd mod_ssl mod_http2$" "$STUB_HOME/b.calls" || show "B did not run after A"
  [[ -f $BATS_TEST_TMPDIR/state/tasks/install-webserver.lock ]] || show "no lock beside the task directories"
}

@test "a process a task leaves running does not hold the node's lock" {
  local a b
  a=$(task_script 0123aaaa)
  b=$(task_script 0123bbbb)
  STUB_LINGER="dnf -y install nginx" run --separate-stderr "$a" --server nginx --current apache
  succeeded
  [[ -s $STUB_HOME/linger.pid ]] || show "nothing left running"
  # A's lock goes within moments of its end; the leftover lives a minute.
  VARNHOLT_LOCK_WAIT=10 run --separate-stderr "$b" --server apache --current apache
  kill "$(cat "$STUB_HOME/linger.pid")"
  succeeded
}

@test "a run outside a task directory takes no task lock" {
  run_script --server nginx
  succeeded
  [[ ! -e $BATS_TEST_TMPDIR/state ]] || show "lock made"
  not_logged "waiting"
}

@test "only LiteSpeed's own processes are killed, and a user's lshttpd does not hold up the wait" {
  [[ $EUID == 0 ]] && command -v setpriv >/dev/null || skip "needs root and setpriv"
  # The real pgrep, counted.
  rm "$BATS_TEST_TMPDIR/bin/pgrep" # a link to the stub: never write through it
  printf '#!/bin/sh\necho pgrep >>"%s"\nexec /usr/bin/pgrep "$@"\n' "$STUB_HOME/pgreps" >"$BATS_TEST_TMPDIR/bin/pgrep"
  chmod 755 "$BATS_TEST_TMPDIR/bin/pgrep"
  local elsewhere
  elsewhere=$(mktemp -d /tmp/lshttpd-test.XXXXXX)
  chmod 755 "$elsewhere"
  cp /bin/sleep "$elsewhere/lshttpd"
  mkdir -p "$L/bin" "$L/conf"
  cp /bin/sleep "$L/bin/lshttpd"
  # An account's program called lshttpd, and root's shell that only mentions it.
  setpriv --reuid=54321 --regid=54321 --clear-groups -- "$elsewhere/lshttpd" 300 &
  local user=$!
  bash -c 'exec -a lshttpd /bin/sleep 300' &
  local mention=$!
  await "/proc/$user/comm" "^lshttpd"
  await "/proc/$mention/cmdline" "^lshttpd"
  run bash -c 'source "$1" && stop_stray_lshttpd' _ "$SCRIPT"
  [[ $status == 0 && $(wc -l <"$STUB_HOME/pgreps") == 1 ]] || show "waited for a process that is not LiteSpeed's"
  # LiteSpeed's program under $LSWS/bin, and one moved elsewhere, run by root.
  "$L/bin/lshttpd" 300 &
  local own=$!
  "$elsewhere/lshttpd" 301 &
  local moved=$!
  # Both must have become lshttpd before the stop looks: one still a
  # forked shell is not LiteSpeed's yet.
  await "/proc/$own/comm" "^lshttpd"
  await "/proc/$moved/comm" "^lshttpd"
  run bash -c 'source "$1" && stop_stray_lshttpd' _ "$SCRIPT"
  gone() { [[ ! -e /proc/$1 || $(cut -d' ' -f3 "/proc/$1/stat") == Z ]]; }
  local verdict=ok
  gone "$own" || verdict="LiteSpeed's process survived"
  gone "$moved" || verdict="LiteSpeed's moved process survived"
  gone "$user" && verdict="the account's process was killed"
  gone "$mention" && verdict="root's process that mentions lshttpd was killed"
  kill -9 "$own" "$moved" "$user" "$mention" 2>/dev/null || true
  rm -rf "$elsewhere"
  [[ $verdict == ok ]] || show "$verdict"
}
