#!/usr/bin/env bats
# Command line, start-up checks and the failure forms of the installer script.

# shellcheck disable=SC2154,SC2016 # bats sets stderr; some expected texts hold a literal $
load helpers

setup() { node_setup; }

@test "an unknown option or a missing value is a usage error before anything runs" {
  local cases=(
    "unknown option --verbose|--server nginx --verbose"
    "unknown option -v|-v"
    "unknown option nginx|--server nginx nginx"
    "missing value for --action|--server nginx --action"
  )
  local c message args
  for c in "${cases[@]}"; do
    IFS='|' read -r message args <<<"$c"
    # shellcheck disable=SC2086 # the table's arguments hold no blanks
    run --separate-stderr "$SCRIPT" $args
    [[ $status == 2 && $stderr == "$message" && -z $output ]] || show "case: $c"
    [[ ! -s $STUB_LOG ]] || show "case: $c ran commands"
  done
}

@test "--server alone installs with PHP 8.3 and reports success" {
  run_script --server nginx
  succeeded
  [[ $(plain "${lines[0]}") == "==> Install nginx on node1.example.test (current web server: unknown; PHP: 8.3)" ]] || show "start line"
  called "dnf -y install php83-php-fpm php83-php-cli php83-php-mysqlnd php83-php-gd php83-php-mbstring php83-php-xml php83-php-intl php83-php-zip php83-php-opcache php83-php-bcmath php83-php-soap php83-php-process php83-php-sodium"
  logged "Done. Switch with Admin > Nodes > Web server (dry run first)."
  [[ -z $stderr ]] || show "stderr not empty"
}

@test "options come in any order and --php carries several versions in one value" {
  run_script --php "8.1 8.3" --current apache --action install --server apache
  succeeded
  logged "Install apache on node1.example.test (current web server: apache; PHP: 8.1 8.3)"
  called_in_order "dnf -y install php81-php-fpm php81-php-cli php81-php-mysqlnd php81-php-gd php81-php-mbstring php81-php-xml php81-php-intl php81-php-zip php81-php-opcache php81-php-bcmath php81-php-soap php81-php-process php81-php-sodium" \
    "dnf -y install php83-php-fpm php83-php-cli php83-php-mysqlnd php83-php-gd php83-php-mbstring php83-php-xml php83-php-intl php83-php-zip php83-php-opcache php83-php-bcmath php83-php-soap php83-php-process php83-php-sodium"
}

@test "the log line leaves PHP out when an action has no versions" {
  have_nginx
  run_script --action update --server nginx
  succeeded
  logged "Update nginx on node1.example.test (current web server: unknown)"
}

old_os() { printf 'VERSION_ID="8.9"\nPRETTY_NAME="AlmaLinux 8.9 (Midnight Oncilla)"' >"$N/etc/os-release"; }
no_os() { rm "$N/etc/os-release"; }

@test "start-up refusals change nothing" {
  refuses true "must run as root" STUB_UID=1000 -- --server nginx
  refuses old_os "AlmaLinux/Rocky/RHEL 9 required (found AlmaLinux 8.9 (Midnight Oncilla))" -- --server nginx
  refuses no_os "AlmaLinux/Rocky/RHEL 9 required (found )" -- --server nginx
  refuses true "unknown action 'restart'" -- --action restart --server nginx
  refuses true "bad PHP version 8.10" -- --server nginx --php "8.1 8.10"
  refuses true "bad PHP version 4.4" -- --action update --server nginx --php 4.4
  refuses true "bad PHP version 8.3;" -- --server nginx --php $'8.2\n8.3;'
  refuses true "unknown web server 'lighttpd'" -- --server lighttpd
  refuses true "unknown web server ''" -- --action remove --current nginx
  refuses true "unknown current web server 'caddy'" -- --server nginx --current caddy
  refuses true "the serial key has unexpected characters" "LSWS_SERIAL=bad key" -- --server nginx
  refuses true "the serial key has unexpected characters" LSWS_SERIAL=abc -- --server litespeed
}

@test "a failing command ends the script with its status and no ERROR line" {
  STUB_FAIL="dnf -y install nginx" STUB_RC=7 run_script --server nginx
  [[ $status == 7 ]] || show "status"
  [[ $stderr != *"ERROR: "* ]] || show "an ERROR line would hide the exit code"
  [[ $(plain "$stderr") =~ ^"FAILED: dnf exited with status 7 (line "[0-9]+")"$ ]] || show "failure note"
  not_called "php83"
}

@test "temporary downloads are gone after the run" {
  run_script --server nginx
  succeeded
  grep -Eq "^dnf -y install $TMPDIR/tmp\.[^/]+/remi-release-9\.rpm\$" "$STUB_LOG" || show "remi-release from a temp dir"
  [[ -z $(ls -A "$TMPDIR") ]] || show "left in TMPDIR: $(ls -A "$TMPDIR")"
}
