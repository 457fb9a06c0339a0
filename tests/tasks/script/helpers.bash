# Shared fixture of the installer script tests: a scratch node tree under
# VARNHOLT_ROOT, recording stubs on PATH, and assertions on the script's
# output lines and the stubs' calls log.
# shellcheck shell=bash disable=SC2154 # bats's run sets status, output, lines and stderr

bats_require_minimum_version 1.5.0

SCRIPT="$(cd "$BATS_TEST_DIRNAME/../../.." && pwd)/src/tasks/install-webserver.sh"
export STUB_DIR="$BATS_TEST_DIRNAME/stubs"
export STUB_DATA="$BATS_TEST_DIRNAME/data"
STAMP_FIXED=20250101-120000
NODE_COMMANDS=(dnf rpm systemctl curl tar mv chown hostname openssl firewall-cmd pgrep pkill
  nginx httpd apachectl varnholtctl id sleep)
KNOBS=(STUB_FAIL STUB_FAIL_AFTER STUB_RC STUB_SWITCH STUB_LICENSE STUB_DNF_BARE STUB_NEW_VERSION STUB_ACTIVE STUB_CGROUP
  STUB_FPM_UNITS STUB_CURL_BODY STUB_NO_REMOTEIP STUB_PGREP STUB_UID STUB_LSWS1CLK LSWS_SERIAL STUB_LINGER)

# A fresh AlmaLinux 9 node with nothing installed; callable again inside a test.
node_setup() {
  export VARNHOLT_ROOT="$BATS_TEST_TMPDIR/node"
  export STUB_HOME="$BATS_TEST_TMPDIR/stub"
  export STUB_LOG="$STUB_HOME/calls"
  export TMPDIR="$BATS_TEST_TMPDIR/tmp"
  export STAMP="$STAMP_FIXED"
  unset "${KNOBS[@]}"
  rm -rf "$VARNHOLT_ROOT" "$STUB_HOME" "$TMPDIR"
  mkdir -p "$STUB_HOME" "$TMPDIR"
  : >"$STUB_LOG"
  : >"$STUB_HOME/rpms"
  local bin="$BATS_TEST_TMPDIR/bin" c d
  [[ :$PATH: == *":$bin:"* ]] || PATH="$bin:$PATH"
  rm -rf "$bin"
  mkdir -p "$bin"
  for c in "${NODE_COMMANDS[@]}"; do ln -s "$STUB_DIR/stub" "$bin/$c"; done
  N=$VARNHOLT_ROOT
  L=$N/usr/local/lsws
  for d in etc/yum.repos.d etc/nginx/conf.d etc/httpd/conf.d etc/httpd/conf.modules.d \
    etc/pki/tls/certs etc/pki/tls/private etc/systemd/system usr/lib/systemd/system \
    usr/sbin usr/local root; do
    mkdir -p "$N/$d"
  done
  printf 'NAME="AlmaLinux"\nVERSION_ID="9.4"\nPRETTY_NAME="AlmaLinux 9.4 (Seafoam Ocelot)"\n' >"$N/etc/os-release"
  printf 'LoadModule mpm_prefork_module modules/mod_mpm_prefork.so\n#LoadModule mpm_event_module modules/mod_mpm_event.so\n' \
    >"$N/etc/httpd/conf.modules.d/00-mpm.conf"
}

rpms_add() { printf '%s\n' "$@" >>"$STUB_HOME/rpms"; }

exe() {
  mkdir -p "${1%/*}"
  printf '#!/bin/sh\n' >"$1"
  chmod 755 "$1"
}

have_nginx() {
  exe "$N/usr/sbin/nginx"
  printf 'server {}\n' >"$N/etc/nginx/nginx.conf"
  rpms_add nginx
}

have_apache() {
  exe "$N/usr/sbin/httpd"
  printf 'Listen 80\n' >"$N/etc/httpd/httpd.conf"
  rpms_add httpd mod_ssl mod_http2
}

have_lsphp83() {
  exe "$L/lsphp83/bin/lsphp"
  rpms_add lsphp83 lsphp83-common
}

have_ols() {
  exe "$L/bin/lshttpd"
  mkdir -p "$L/conf" "$L/admin/conf"
  printf '# serving OpenLiteSpeed\n' >"$L/conf/httpd_config.conf"
  printf '# admin\n' >"$L/admin/conf/admin_config.conf"
  printf '1.8.1\n' >"$L/VERSION"
  have_lsphp83
  rpms_add openlitespeed litespeed-release
}

have_ent() {
  exe "$L/bin/lshttpd"
  mkdir -p "$L/conf" "$L/admin/conf" "$L/logs"
  cp "$STUB_DATA/enterprise.xml" "$L/conf/httpd_config.xml"
  printf '6.3.1\n' >"$L/VERSION"
  printf 'x\n' >"$L/.hidden"
  printf 'admin / secret\n' >"$N/root/.lsws-webadmin"
  have_lsphp83
  rpms_add litespeed-release
}

# LiteSpeed's updater; STUB_NEW_VERSION becomes the installed version.
have_lsup() {
  mkdir -p "$L/admin/misc"
  cat >"$L/admin/misc/lsup.sh" <<'EOF'
#!/bin/bash
printf 'lsup.sh %s\n' "$*" >>"$STUB_LOG"
if [[ -n ${STUB_NEW_VERSION:-} ]]; then printf '%s\n' "$STUB_NEW_VERSION" >"$VARNHOLT_ROOT/usr/local/lsws/VERSION"; fi
exit "${STUB_LSUP_RC:-0}"
EOF
  chmod 755 "$L/admin/misc/lsup.sh"
}

run_script() { run --separate-stderr "$SCRIPT" "$@"; }

show() {
  printf '%s\n' "$@" "--- status: ${status:-}" "--- stdout:" "${output:-}" "--- stderr:" "${stderr:-}" \
    "--- calls:" "$(cat "$STUB_LOG")" >&2
  return 1
}

# The output's lines without their "[HH:MM:SS] " prefix.
plain() { printf '%s\n' "$1" | sed -E 's/^\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] //'; }

# True when a line of standard output, its time stamp dropped, is TEXT.
has_line() {
  local l
  for l in "${lines[@]}"; do
    [[ ${l#\[[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\] } == "$1" ]] && return 0
  done
  return 1
}

logged() { has_line "==> $1" || show "not logged: $1"; }
warned() { has_line "WARN: $1" || show "not warned: $1"; }
printed() { has_line "$1" || show "not printed: $1"; }
not_logged() { [[ $output != *"$1"* ]] || show "unexpected output: $1"; }

succeeded() { [[ $status == 0 ]] || show "expected success"; }

# The task failed with MSG as the agent reads it: the text after "ERROR: "
# on the last such line, which is timestamped and on standard error.
died() {
  local last
  last=$(printf '%s\n' "$stderr" | grep -F 'ERROR: ' | tail -n 1)
  [[ $status == 1 && $last =~ ^\[[0-9]{2}:[0-9]{2}:[0-9]{2}\]\ ERROR:\ (.*)$ &&
    ${BASH_REMATCH[1]} == "$1" ]] || show "expected death with: $1"
}

called() {
  local c
  while IFS= read -r c; do [[ $c == "$1" ]] && return 0; done <"$STUB_LOG"
  show "not called: $1"
}
not_called() { ! grep -Eq -- "$1" "$STUB_LOG" || show "unexpectedly called: $1"; }

# The exact lines, in this order, among the calls (others may come between).
called_in_order() {
  local want=("$@") i=0 c
  while IFS= read -r c; do
    [[ $i -lt ${#want[@]} && $c == "${want[$i]}" ]] && i=$((i + 1))
  done <"$STUB_LOG"
  ((i == ${#want[@]})) || show "calls out of order, stuck at: ${want[$i]}"
}

# Node tree fingerprint: any created, removed or rewritten file changes it.
snapshot() { (cd "$VARNHOLT_ROOT" && find . -printf '%p %y %s %m %T@\n' | sort); }

# Only queries ran: nothing that installs, starts, stops or writes.
only_queries() {
  ! grep -Ev '^(hostname -f|rpm -qa? .*|systemctl is-active .*|varnholtctl webserver)$' "$STUB_LOG" ||
    show "a change was attempted"
}

# refuses SETUP MESSAGE [VAR=value ...] -- ARGS...: on a fresh node prepared
# by SETUP, the script dies with MESSAGE and changes nothing.
refuses() {
  local prep=$1 message=$2 envs=() before
  shift 2
  while [[ $1 != -- ]]; do envs+=("$1"); shift; done
  shift
  node_setup
  $prep
  before=$(snapshot)
  run --separate-stderr env "${envs[@]}" "$SCRIPT" "$@"
  died "$message"
  only_queries
  [[ $(snapshot) == "$before" ]] || show "the node tree changed"
}
