#!/bin/bash
# install-webserver.sh: installs, reinstalls, updates or removes one web server
# (nginx, apache, nginx-apache, openlitespeed, litespeed) with its PHP builds
# on an EL9 hosting node. varnholt-lve runs it as root in a transient systemd
# service; an operator may run it by hand with the same options.
#
# It touches packages, base configuration and services only. Pointing the
# sites at a server (the switch) is the node agent's job, so a new server is
# left stopped unless it already serves; the one exception is LiteSpeed
# Enterprise replacing a serving OpenLiteSpeed in place.
#
# Every fatal condition the script detects goes through die, whose
# "ERROR: " line the agent reports as the task's failure.
set -Eeuo pipefail

# Node paths live below VARNHOLT_ROOT (empty on a node; a scratch tree in
# tests). Messages always name the node's own paths.
ROOT="${VARNHOLT_ROOT:-}"
LSWS=/usr/local/lsws
LSWS_DIR="$ROOT$LSWS"

# Publishers' fixed locations. Everything is fetched over verified HTTPS.
REMI_RELEASE_URL=https://rpms.remirepo.net/enterprise/remi-release-9.rpm
LITESPEED_REPO_URL=https://repo.litespeed.sh
LSWS1CLK_URL=https://raw.githubusercontent.com/litespeedtech/lsws1clk/master/lsws1clk.sh
NGINX_REPO_BASEURL="https://nginx.org/packages/centos/\$releasever/\$basearch/" # dnf expands these
NGINX_SIGNING_KEY=https://nginx.org/keys/nginx_signing.key

ACTION=install
SERVER=
PHP_VERSIONS=
CURRENT=
REPLACE_OLS=0
PHPS=()
TMP_DIRS=()
ENT_OK=0
OLS_BACKUP=
OLS_SAVED=
OLS_MISSING=()
ROLLBACK_ON_EXIT=0
LAST_FAILURE=
LSWS1CLK=
STAMP="${STAMP:-}"
TASK_DIR=

# The serial comes in through the environment (the task's "env" file). It is
# kept in a variable and taken out of the environment at once, so that no
# command the script runs (dnf, curl, LiteSpeed's installer and the lshttpd
# it starts) carries it in its environment.
SERIAL="${LSWS_SERIAL:-}"
unset LSWS_SERIAL
# How long a task waits for the one before it on this node (tests shorten it).
LOCK_WAIT="${VARNHOLT_LOCK_WAIT:-3600}"

# ---------------------------------------------------------------- output

log() { printf '[%(%H:%M:%S)T] ==> %s\n' -1 "$*"; }
warn() { printf '[%(%H:%M:%S)T] WARN: %s\n' -1 "$*"; }
die() {
  LAST_FAILURE=$*
  printf '[%(%H:%M:%S)T] ERROR: %s\n' -1 "$*" >&2
  exit 1
}

# A command that fails outside any check ends the script with its status.
# Say which one, without its arguments (they may hold the admin password),
# and without "ERROR: " so the agent reports the exit code as the cause.
on_error() {
  local rc=$1 line=$2 cmd=$3
  if ((BASH_SUBSHELL == 0)); then
    LAST_FAILURE="$cmd exited with status $rc"
    printf '[%(%H:%M:%S)T] FAILED: %s exited with status %d (line %d)\n' -1 "$cmd" "$rc" "$line" >&2
  fi
}

cleanup() {
  if ((${#TMP_DIRS[@]})); then
    rm -rf -- "${TMP_DIRS[@]}"
  fi
}

# Whatever ends the script while OpenLiteSpeed is removed and LiteSpeed
# Enterprise not yet switched on (a die, a failing command) puts
# OpenLiteSpeed back first.
on_exit() {
  local rc=$?
  cleanup
  if ((rc != 0 && ROLLBACK_ON_EXIT)); then
    rollback_ols "the replacement failed after OpenLiteSpeed's removal (${LAST_FAILURE:-exit status $rc})"
  fi
}

# ---------------------------------------------------------------- one task at a time

# The agent runs the script from its task directory, beside the service's
# "env" file; anywhere else it was started by hand.
task_dir() {
  local dir
  dir=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" 2>/dev/null && pwd -P) || return 1
  [[ ${dir##*/} =~ ^[a-f0-9-]{8,64}$ && -f $dir/env ]] || return 1
  printf '%s' "$dir"
}

# Web-server tasks run one at a time on a node: two would interleave their
# stops, kills and package moves. The lock lives in the directory of the task
# directories (the agent's state directory's "tasks"); a run by hand takes the
# default one when it exists. While a task waits its service is active, so
# the agent reports it running.
#
# The lock is held by flock(1) in a process of its own that lives as long as
# this script, with the lock's descriptor kept to flock itself (-o): a
# descriptor opened by bash cannot be made close-on-exec, and every process
# the script starts (dnf, LiteSpeed's installer, the lshttpd that one leaves
# running) would inherit it and hold the lock after the task.
take_node_lock() {
  local lock
  if TASK_DIR=$(task_dir); then
    lock="${TASK_DIR%/*}/install-webserver.lock"
  elif [[ -d $ROOT/var/lib/varnholt/tasks ]]; then
    lock="$ROOT/var/lib/varnholt/tasks/install-webserver.lock"
  else
    return 0
  fi
  hold_lock "$lock" -n && return 0
  log "another web-server task is running on this node; waiting for it (at most $LOCK_WAIT seconds)"
  hold_lock "$lock" -w "$LOCK_WAIT" ||
    die "another web-server task kept running on this node for $LOCK_WAIT seconds; nothing was changed, run this task again later"
}

# Starts the holder of the lock (flock's options after the lock's path);
# true once it holds the lock, false when flock gave up. The holder says
# "locked" when it has the lock and then waits for this script to end
# (tail's output goes to /dev/null: tail -f ends when the pipe it writes to
# is closed, and this script closes its end at once).
hold_lock() {
  local lock=$1 fd line='' held=1
  shift
  # shellcheck disable=SC2016 # $1 is the holder's own
  exec {fd}< <(exec flock "$@" -o "$lock" sh -c 'echo locked && exec tail -s 0.2 --pid="$1" -f /dev/null >/dev/null' _ "$$")
  if read -r -u "$fd" line && [[ $line == locked ]]; then held=0; fi
  exec {fd}<&-
  return "$held"
}

# Runs a command under umask 077: backups below /root hold configuration
# with password hashes.
private() { (umask 077 && "$@"); }

# Values the agent keeps out of the output it reports; it knows the serial
# from its own "env" file. Only a task has somewhere to put them.
note_secret() {
  [[ -n $TASK_DIR && -n $1 ]] || return 0
  (
    umask 077
    printf '%s\n' "$1" >>"$TASK_DIR/secrets"
  )
}

# ---------------------------------------------------------------- options

usage_error() {
  printf '%s\n' "$1" >&2
  exit 2
}

parse_options() {
  while (($#)); do
    case $1 in
      --action | --server | --php | --current)
        (($# >= 2)) || usage_error "missing value for $1"
        case $1 in
          --action) ACTION=$2 ;;
          --server) SERVER=$2 ;;
          --php) PHP_VERSIONS=$2 ;;
          --current) CURRENT=$2 ;;
        esac
        shift 2
        ;;
      --replace-ols)
        REPLACE_OLS=1
        shift
        ;;
      *) usage_error "unknown option $1" ;;
    esac
  done
}

is_server() {
  case $1 in
    nginx | apache | nginx-apache | openlitespeed | litespeed) return 0 ;;
  esac
  return 1
}

serial_ok() { [[ $1 =~ ^[A-Za-z0-9+/=_-]{4,128}$ ]]; }

# Value of KEY in os-release, read without executing the file.
os_release() {
  local key=$1 line value=
  [[ -r $ROOT/etc/os-release ]] || return 0
  while IFS= read -r line || [[ -n $line ]]; do
    if [[ $line == "$key="* ]]; then
      value=${line#*=}
      value=${value#[\"\']}
      value=${value%[\"\']}
    fi
  done <"$ROOT/etc/os-release"
  printf '%s' "$value"
}

# Refusals of the start: nothing has been touched yet.
check_start() {
  local uid version v
  uid=$(id -u)
  [[ $uid == 0 ]] || die "must run as root"
  version=$(os_release VERSION_ID)
  [[ ${version%%.*} == 9 ]] || die "AlmaLinux/Rocky/RHEL 9 required (found $(os_release PRETTY_NAME))"
  case $ACTION in
    install | reinstall | update | remove) ;;
    *) die "unknown action '$ACTION'" ;;
  esac
  if [[ $ACTION == install && -z ${PHP_VERSIONS//[[:space:]]/} ]]; then
    PHP_VERSIONS=8.3
  fi
  read -r -d '' -a PHPS <<<"$PHP_VERSIONS" || true # every blank-separated word, line breaks too
  for v in "${PHPS[@]}"; do
    [[ $v =~ ^[5-9]\.[0-9]$ ]] || die "bad PHP version $v"
  done
  # The agent checks these too; a run by hand gets the same rules.
  is_server "$SERVER" || die "unknown web server '$SERVER'"
  if [[ -n $CURRENT ]] && ! is_server "$CURRENT"; then
    die "unknown current web server '$CURRENT'"
  fi
  if [[ -n $SERIAL ]] && ! serial_ok "$SERIAL"; then
    die "the serial key has unexpected characters"
  fi
  if [[ -z $STAMP ]]; then
    printf -v STAMP '%(%Y%m%d-%H%M%S)T' -1
  fi
}

# ---------------------------------------------------------------- node facts

short() { printf '%s' "${1//./}"; }

ols_installed() { [[ -x $LSWS_DIR/bin/lshttpd && -f $LSWS_DIR/conf/httpd_config.conf ]]; }
ent_installed() { [[ -x $LSWS_DIR/bin/lshttpd && -f $LSWS_DIR/conf/httpd_config.xml ]]; }

installed() {
  case $1 in
    nginx) [[ -x $ROOT/usr/sbin/nginx ]] ;;
    apache) [[ -x $ROOT/usr/sbin/httpd ]] ;;
    nginx-apache) installed nginx && installed apache ;;
    openlitespeed) ols_installed && ! ent_installed ;;
    litespeed) ent_installed ;;
    *) return 1 ;;
  esac
}

# One package name a line; LiteSpeed Enterprise comes from its own installer.
pkgs_of() {
  case $1 in
    nginx) printf '%s\n' nginx ;;
    apache) printf '%s\n' httpd mod_ssl mod_http2 ;;
    nginx-apache) printf '%s\n' nginx httpd mod_ssl mod_http2 ;;
    openlitespeed) printf '%s\n' openlitespeed ;;
  esac
}

uses_lsphp() { [[ $1 == openlitespeed || $1 == litespeed ]]; }

installed_rpms() {
  local p
  for p; do
    if rpm -q "$p" >/dev/null 2>&1; then
      printf '%s\n' "$p"
    fi
  done
}

server_rpms() {
  local names
  mapfile -t names < <(pkgs_of "$1")
  installed_rpms "${names[@]}"
}

lsws_version() { cat "$LSWS_DIR/VERSION" 2>/dev/null || true; }

# True when the current web server needs this service running; stopping it
# would take the node's sites offline.
current_runs() {
  case $1:$CURRENT in
    nginx:nginx | nginx:nginx-apache | httpd:apache | httpd:nginx-apache) return 0 ;;
  esac
  return 1
}

# ---------------------------------------------------------------- services

svc_off() { systemctl disable --now "$@" >/dev/null 2>&1 || true; }

park() {
  local svc=$1 name=$2
  if [[ $CURRENT == "$name" ]] || current_runs "$svc"; then
    return 0
  fi
  svc_off "$svc"
  log "$svc installed and left stopped (the switch starts it)"
}

# LiteSpeed's installer starts lshttpd inside this task's service, where
# systemd would kill it when the task ends; stop it so that LiteSpeed later
# runs under its own service.
stop_stray_lshttpd() {
  local pids=()
  if [[ -x $LSWS_DIR/bin/lswsctrl ]]; then
    "$LSWS_DIR/bin/lswsctrl" stop >/dev/null 2>&1 || true
  fi
  systemctl stop lsws || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    mapfile -t pids < <(lsws_pids)
    ((${#pids[@]})) || break
    sleep 1
  done
  if ((${#pids[@]})); then
    kill -9 "${pids[@]}" 2>/dev/null || true
    sleep 1
  fi
}

# The user LiteSpeed's configuration runs the server as (nobody unless set).
lsws_user() {
  local conf=$LSWS_DIR/conf user=
  if [[ -f $conf/httpd_config.xml ]]; then
    user=$(grep -m 1 -o '<user>[^<]*</user>' "$conf/httpd_config.xml" 2>/dev/null) || user=
    user=${user#<user>}
    user=${user%</user>}
  elif [[ -f $conf/httpd_config.conf ]]; then
    user=$(awk '$1 == "user" { print $2; exit }' "$conf/httpd_config.conf" 2>/dev/null) || user=
  fi
  [[ $user =~ ^[A-Za-z_][A-Za-z0-9_.-]*$ ]] || user=nobody
  printf '%s' "$user"
}

# LiteSpeed's own server processes, among those whose command line names
# lshttpd: the program runs from $LSWS/bin, or it is called lshttpd (or
# openlitespeed) and runs as root or as the server's user (LiteSpeed's tree
# may have been moved aside). An account's process that merely calls itself
# lshttpd, or a root shell whose arguments mention it, is not one of them.
lsws_pids() {
  local pid exe comm key uid owners=" 0 " entry
  entry=$(getent passwd "$(lsws_user)" 2>/dev/null) || entry=
  if [[ $entry =~ ^[^:]*:[^:]*:([0-9]+): ]]; then owners+="${BASH_REMATCH[1]} "; fi
  while IFS= read -r pid; do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || exe=
    comm=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    uid=
    while read -r key _ uid _; do
      [[ $key == Uid: ]] && break
      uid=
    done 2>/dev/null <"/proc/$pid/status" || continue
    if [[ $exe == "$LSWS_DIR/bin/"* ]] ||
      [[ ($comm == lshttpd* || $comm == openlitespeed*) && -n $uid && $owners == *" $uid "* ]]; then
      printf '%s\n' "$pid"
    fi
  done < <(pgrep -f lshttpd)
}

# ---------------------------------------------------------------- downloads

new_tmpdir() {
  REPLY=$(mktemp -d)
  TMP_DIRS+=("$REPLY")
}

fetch() { curl --proto '=https' --tlsv1.2 -fsSL -o "$2" "$1"; }

# A vendor script is run only once it is saved, non-empty, starts as a shell
# script and parses.
is_shell_script() {
  local first=
  [[ -s $1 ]] || return 1
  IFS= read -r first <"$1" || true
  [[ $first == '#!'*sh* ]] && bash -n "$1" 2>/dev/null
}

ensure_epel_tools() { dnf -y install tar curl wget python3 >/dev/null 2>&1; }

# ---------------------------------------------------------------- shared steps

install_php_fpm() {
  local v s pool
  log "PHP-FPM (Remi): $PHP_VERSIONS"
  if ! rpm -q remi-release >/dev/null 2>&1; then
    new_tmpdir
    fetch "$REMI_RELEASE_URL" "$REPLY/remi-release-9.rpm"
    dnf -y install "$REPLY/remi-release-9.rpm"
  fi
  for v in "${PHPS[@]}"; do
    s=$(short "$v")
    dnf -y install "php$s-php-fpm" "php$s-php-cli" "php$s-php-mysqlnd" "php$s-php-gd" \
      "php$s-php-mbstring" "php$s-php-xml" "php$s-php-intl" "php$s-php-zip" \
      "php$s-php-opcache" "php$s-php-bcmath" "php$s-php-soap" "php$s-php-process" \
      "php$s-php-sodium"
    pool="$ROOT/etc/opt/remi/php$s/php-fpm.d"
    if [[ -e $pool/www.conf ]]; then
      mv "$pool/www.conf" "$pool/www.conf.disabled"
    fi
  done
}

litespeed_repo() {
  if rpm -q litespeed-release >/dev/null 2>&1 || [[ -e $ROOT/etc/yum.repos.d/litespeed.repo ]]; then
    return 0
  fi
  log "Adding the LiteSpeed repository"
  new_tmpdir
  fetch "$LITESPEED_REPO_URL" "$REPLY/litespeed-repo.sh"
  is_shell_script "$REPLY/litespeed-repo.sh" ||
    die "the LiteSpeed repository set-up script did not download as a shell script"
  bash "$REPLY/litespeed-repo.sh"
}

# Reinstalls lsphp files that LiteSpeed's installer took with the old tree.
lsphp_files_back() {
  local s=$1 pkgs
  log "lsphp$s files are missing; reinstalling the packages"
  mapfile -t pkgs < <(rpm -qa --qf '%{NAME}\n' "lsphp$s*" | sort -u)
  if ((${#pkgs[@]})); then
    dnf -y reinstall "${pkgs[@]}" >/dev/null 2>&1 || true
  fi
}

install_lsphp() {
  local v s bin gap=0
  litespeed_repo
  log "LSPHP: $PHP_VERSIONS"
  for v in "${PHPS[@]}"; do
    s=$(short "$v")
    if ! dnf -y install "lsphp$s" "lsphp$s-common" "lsphp$s-mysqlnd" "lsphp$s-gd" \
      "lsphp$s-mbstring" "lsphp$s-xml" "lsphp$s-intl" "lsphp$s-opcache" \
      "lsphp$s-process" "lsphp$s-bcmath" "lsphp$s-soap"; then
      warn "lsphp$s packages incomplete"
      gap=1
    fi
    bin="$LSWS_DIR/lsphp$s/bin/lsphp"
    if [[ ! -x $bin ]] && rpm -q "lsphp$s" >/dev/null 2>&1; then
      lsphp_files_back "$s"
    fi
    if [[ ! -x $bin ]]; then
      warn "lsphp$s binary missing"
      gap=1
    fi
  done
  if ((gap)); then
    warn "some LSPHP versions are missing; accounts on those versions will not run PHP under LiteSpeed"
  fi
}

nginx_packages() {
  log "Nginx (stable, from the nginx.org repository)"
  cat >"$ROOT/etc/yum.repos.d/nginx.repo" <<EOF
[nginx-stable]
name=nginx stable repo
baseurl=$NGINX_REPO_BASEURL
gpgcheck=1
enabled=1
gpgkey=$NGINX_SIGNING_KEY
module_hotfixes=true
EOF
  dnf -y install nginx
  local conf="$ROOT/etc/nginx/conf.d/default.conf"
  if [[ -e $conf ]]; then
    mv "$conf" "$conf.disabled"
  fi
}

ensure_localhost_cert() {
  local crt="$ROOT/etc/pki/tls/certs/localhost.crt" key="$ROOT/etc/pki/tls/private/localhost.key"
  [[ -s $crt ]] && return 0
  "$ROOT/usr/libexec/httpd-ssl-gencerts" 2>/dev/null ||
    openssl req -x509 -nodes -newkey rsa:2048 -days 3650 -subj "/CN=$(hostname -f)" \
      -keyout "$key" -out "$crt" 2>/dev/null
}

disable_welcome() {
  local welcome="$ROOT/etc/httpd/conf.d/welcome.conf"
  if [[ -e $welcome ]]; then
    mv "$welcome" "$welcome.disabled"
  fi
}

apache_packages() {
  log "Apache 2.4 (event MPM) + mod_ssl + mod_http2"
  dnf -y install httpd mod_ssl mod_http2
  ensure_localhost_cert
  sed -i -e 's/^LoadModule mpm_prefork_module/#&/' \
    -e 's/^#\(LoadModule mpm_event_module\)/\1/' \
    "$ROOT/etc/httpd/conf.modules.d/00-mpm.conf"
  disable_welcome
}

# ---------------------------------------------------------------- install flows

install_nginx() {
  nginx_packages
  install_php_fpm
  park nginx nginx
}

install_apache() {
  apache_packages
  install_php_fpm
  park httpd apache
}

install_nginx_apache() {
  local modules
  nginx_packages
  apache_packages
  modules=$(httpd -M 2>/dev/null || true)
  if [[ $modules != *remoteip_module* ]]; then
    warn "mod_remoteip is not loaded: Apache would log 127.0.0.1 as the client address"
  fi
  install_php_fpm
  if ! current_runs nginx; then svc_off nginx; fi
  if ! current_runs httpd; then svc_off httpd; fi
  log "Nginx and Apache installed; the switch starts them"
}

# Includes the panel's virtual hosts from OpenLiteSpeed's main configuration.
ols_include_vhosts() {
  local dir="$LSWS_DIR/conf/varnholt" main="$LSWS_DIR/conf/httpd_config.conf"
  mkdir -p "$dir"
  if [[ ! -e $dir/vhosts.conf ]]; then
    : >"$dir/vhosts.conf"
  fi
  if ! grep -qF 'varnholt/vhosts.conf' "$main"; then
    if [[ -s $main && -n $(tail -c 1 "$main") ]]; then
      printf '\n' >>"$main"
    fi
    printf 'include %s\n' "$LSWS/conf/varnholt/vhosts.conf" >>"$main"
  fi
  chown -R lsadm:nobody "$dir" 2>/dev/null || true
}

install_openlitespeed() {
  if ent_installed; then
    die "LiteSpeed Enterprise is installed in $LSWS. OpenLiteSpeed and LiteSpeed Enterprise share that directory; remove Enterprise first."
  fi
  litespeed_repo
  log "OpenLiteSpeed"
  dnf -y install openlitespeed
  ols_installed || die "openlitespeed package installed but $LSWS/conf/httpd_config.conf is missing"
  install_lsphp
  ols_include_vhosts
  park lsws openlitespeed
  log "OpenLiteSpeed $(lsws_version) ready"
}

install_server() {
  case $SERVER in
    nginx) install_nginx ;;
    apache) install_apache ;;
    nginx-apache) install_nginx_apache ;;
    openlitespeed) install_openlitespeed ;;
    litespeed) install_litespeed ;;
    *) die "unknown web server '$SERVER'" ;;
  esac
}

open_firewall() {
  if systemctl is-active --quiet firewalld; then
    {
      firewall-cmd --quiet --permanent --add-service=http --add-service=https &&
        firewall-cmd --quiet --reload
    } >/dev/null 2>&1 || true
  fi
}

do_install() {
  install_server
  # Installing the server that serves the sites leaves it serving: the
  # LiteSpeed flow stops lshttpd to put it under its own service.
  if [[ $SERVER == litespeed && $CURRENT == litespeed ]]; then
    restart_current litespeed
  fi
  open_firewall
  if [[ $SERVER == litespeed && $CURRENT == openlitespeed ]]; then
    log "Done. The node now runs LiteSpeed Enterprise."
  else
    log "Done. Switch with Admin > Nodes > Web server (dry run first)."
  fi
}

# ---------------------------------------------------------------- LiteSpeed Enterprise

# Its characters were checked at the start, with every other option value.
require_serial() {
  if [[ -z $SERIAL ]]; then
    die "a LiteSpeed serial key is required to install LiteSpeed Enterprise"
  fi
}

# LiteSpeed Enterprise reads the Apache configuration that the panel writes,
# so it needs httpd's files, not a running httpd.
apache_side() {
  log "Apache packages (LiteSpeed Enterprise reads the Apache configs Varnholt writes)"
  dnf -y install httpd mod_ssl
  if ! current_runs httpd; then svc_off httpd; fi
  ensure_localhost_cert
  disable_welcome
}

fetch_lsws1clk() {
  new_tmpdir
  LSWS1CLK="$REPLY/lsws1clk.sh"
  fetch "$LSWS1CLK_URL" "$LSWS1CLK"
  is_shell_script "$LSWS1CLK" || die "could not download LiteSpeed's installer (lsws1clk)"
}

admin_password() {
  local raw
  raw=$(head -c 18 /dev/urandom | base64)
  raw=${raw//[^A-Za-z0-9]/}
  printf '%s' "${raw:0:20}"
}

# Runs LiteSpeed's one-click installer; ENT_OK tells the caller whether
# Enterprise is in place. (A status return would switch errexit off inside.)
# The serial and the password go in through files after a quiet install, so
# that no command line shows them; when a step of that fails, the installer
# runs again with both as options, as it always could.
install_enterprise_files() {
  local first password cred="$ROOT/root/.lsws-webadmin"
  ENT_OK=0
  ensure_epel_tools
  first=$(short "${PHPS[0]:-}")
  log "LiteSpeed Enterprise via LiteSpeed's lsws1clk installer (quiet mode)"
  password=$(admin_password)
  note_secret "$password"
  if ! enterprise_quietly "$first" "$password"; then
    warn "falling back to LiteSpeed's installer with the serial and the WebAdmin password as options (other accounts can see them in the process list while it runs)"
    if bash "$LSWS1CLK" -Q --license "$SERIAL" --lsphp "$first" \
      --adminpassword "$password" --adminport 7080 && ent_installed; then
      ENT_OK=1
    fi
  fi
  if ((ENT_OK)); then
    umask 077
    rm -f -- "$cred"
    printf 'admin / %s\n' "$password" >"$cred"
    umask 022
    log "WebAdmin (port 7080) credentials saved to /root/.lsws-webadmin"
  fi
}

# The installer makes its own throwaway WebAdmin password and installs the
# trial key; then the serial and our password replace them. Status 1 when a
# step failed (its warning says which); errexit is off in here.
enterprise_quietly() {
  local first=$1 password=$2
  if ! bash "$LSWS1CLK" -Q --lsphp "$first" --adminport 7080 || ! ent_installed; then
    warn "the quiet LiteSpeed installation failed"
    return 1
  fi
  close_webadmin_port
  note_secret "$(installer_password)"
  if ! enterprise_serial; then
    warn "the serial key could not be registered through $LSWS/conf/serial.no"
    return 1
  fi
  if ! enterprise_password "$password"; then
    warn "the WebAdmin password could not be set through $LSWS/admin/conf/htpasswd"
    return 1
  fi
  ENT_OK=1
}

# The password the installer chose, from the "password" file it leaves.
installer_password() {
  local text
  text=$(cat "$LSWS_DIR/password" 2>/dev/null) || return 0
  if [[ $text =~ \[([^]]+)\] ]]; then text=${BASH_REMATCH[1]}; fi
  printf '%s' "${text//[[:space:]]/}"
}

# WebAdmin runs with the installer's password until ours is set: keep its
# port shut meanwhile. Only the runtime rules change; the firewall step's
# reload brings the permanent ones back.
close_webadmin_port() {
  if systemctl is-active --quiet firewalld; then
    firewall-cmd --quiet --remove-port=7080/tcp >/dev/null 2>&1 || true
  fi
}

# Writes a file for LiteSpeed's admin user: made under a temporary name
# (mode 0600, owner lsadm), then renamed over PATH. The text goes through
# printf, a shell builtin, so it is on no command line.
put_lsadm_file() {
  local path=$1 text=$2 tmp
  tmp=$(mktemp "${path%/*}/.${path##*/}.XXXXXX") || return 1
  if printf '%s\n' "$text" >"$tmp" && chmod 600 "$tmp" && chown lsadm "$tmp" && mv -f -- "$tmp" "$path"; then
    return 0
  fi
  rm -f -- "$tmp"
  return 1
}

# The serial through the file LiteSpeed reads it from, as the publisher's
# own container tools change it: the old key files go aside, lshttpd -r
# registers the serial, and without a licence key the old files come back.
enterprise_serial() {
  local conf=$LSWS_DIR/conf aside f
  aside=$(mktemp -d "$conf/.serial-aside.XXXXXX") || return 1
  for f in serial.no license.key trial.key; do
    if [[ -e $conf/$f ]]; then mv -f -- "$conf/$f" "$aside/$f" || return 1; fi
  done
  if put_lsadm_file "$conf/serial.no" "$SERIAL" && "$LSWS_DIR/bin/lshttpd" -r && [[ -s $conf/license.key ]]; then
    rm -rf -- "$aside"
    log "serial key registered through $LSWS/conf/serial.no"
    return 0
  fi
  rm -f -- "$conf/serial.no" "$conf/license.key"
  for f in serial.no license.key trial.key; do
    if [[ -e $aside/$f ]]; then mv -f -- "$aside/$f" "$conf/$f"; fi
  done
  rmdir -- "$aside" 2>/dev/null
  return 1
}

# The WebAdmin password as one line "admin:" and its SHA-512 crypt hash,
# which old and new consoles accept. The password reaches openssl on its
# standard input; the installer's plain-text copy goes.
enterprise_password() {
  local password=$1 salt hash file=$LSWS_DIR/admin/conf/htpasswd pids=()
  [[ -d ${file%/*} ]] || return 1
  salt=$(admin_password)
  salt=${salt:0:8}
  ((${#salt} == 8)) || return 1
  hash=$(printf '%s\n' "$password" | openssl passwd -6 -salt "$salt" -stdin) || return 1
  [[ $hash == "\$6\$$salt\$"* ]] || return 1
  put_lsadm_file "$file" "admin:$hash" || return 1
  rm -f -- "$LSWS_DIR/password"
  mapfile -t pids < <(lsws_pids)
  if ((${#pids[@]})) && [[ -x $LSWS_DIR/bin/lswsctrl ]]; then
    "$LSWS_DIR/bin/lswsctrl" restart >/dev/null 2>&1 || true
  fi
  log "WebAdmin password set through $LSWS/admin/conf/htpasswd"
}

# Apache config mode: LiteSpeed reads httpd.conf, runs PHP with suEXEC and
# leaves ports 80 and 443 to the Listen lines of the Apache configuration.
configure_enterprise_apache_mode() {
  python3 - "$LSWS_DIR/conf/httpd_config.xml" <<'PY'
import os
import sys
import tempfile
from xml.dom import minidom
from xml.parsers.expat import ExpatError

SETTINGS = (
    ("loadApacheConf", "1"),
    ("apacheConfFile", "/etc/httpd/conf/httpd.conf"),
    ("apacheBinPath", "/usr/sbin/httpd"),
    ("autoReloadApacheConf", "1"),
    ("phpSuExec", "1"),
)


def elements(node, tag):
    return [c for c in node.childNodes
            if c.nodeType == c.ELEMENT_NODE and c.tagName == tag]


def text(node):
    return "".join(c.data for c in node.childNodes
                   if c.nodeType in (c.TEXT_NODE, c.CDATA_SECTION_NODE))


def blank(node):
    return node is not None and node.nodeType == node.TEXT_NODE and not node.data.strip()


def set_setting(doc, root, tag, value):
    found = elements(root, tag)
    if found:
        el = found[0]
    else:
        el = doc.createElement(tag)
        tail = root.lastChild
        if blank(tail):  # keep the closing tag on its own line
            root.insertBefore(doc.createTextNode("\n  "), tail)
            root.insertBefore(el, tail)
        else:
            root.appendChild(el)
    while el.firstChild is not None:
        el.removeChild(el.firstChild)
    el.appendChild(doc.createTextNode(value))


def drop_web_listeners(root):
    removed = 0
    for lst in elements(root, "listenerList")[:1]:
        for listener in elements(lst, "listener"):
            address = elements(listener, "address")
            addr = text(address[0]).strip() if address else ""
            if addr.endswith(":80") or addr.endswith(":443"):
                if blank(listener.previousSibling):
                    lst.removeChild(listener.previousSibling)
                lst.removeChild(listener)
                removed += 1
    return removed


def write_back(doc, path):
    st = os.stat(path)
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".httpd_config.xml.")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as out:
            out.write('<?xml version="1.0" encoding="UTF-8"?>\n')
            for node in doc.childNodes:
                node.writexml(out)
                out.write("\n")
        os.chmod(tmp, st.st_mode & 0o7777)
        os.chown(tmp, st.st_uid, st.st_gid)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


path = os.path.abspath(sys.argv[1])
try:
    doc = minidom.parse(path)
except (ExpatError, OSError) as err:
    sys.exit("%s: %s" % (path, err))
root = doc.documentElement
for tag, value in SETTINGS:
    set_setting(doc, root, tag, value)
removed = drop_web_listeners(root)
write_back(doc, path)
print("httpd_config.xml: Apache config mode on, %d listener(s) on 80/443 removed" % removed)
PY
}

# OpenLiteSpeed is installed but another server serves the sites: it goes.
# Its configuration is kept in /root: LiteSpeed's installer empties $LSWS.
remove_idle_ols() {
  local now=$EPOCHSECONDS
  log "Removing OpenLiteSpeed (replaced by Enterprise; it is not serving sites)"
  svc_off lsws
  private tar -czf "$ROOT/root/varnholt-ols-backup-$now.tgz" -C "$LSWS_DIR" conf 2>/dev/null || true
  rpm -e --nodeps openlitespeed || true
  if [[ -d $LSWS_DIR/conf ]]; then
    [[ -d $ROOT/root/varnholt-ols-$now ]] || mkdir -m 0700 "$ROOT/root/varnholt-ols-$now"
    mv "$LSWS_DIR/conf" "$ROOT/root/varnholt-ols-$now/conf"
    log "OpenLiteSpeed's configuration kept in /root/varnholt-ols-$now/conf"
  fi
}

install_litespeed() {
  if ! ent_installed || [[ -n $SERIAL ]]; then
    require_serial
  fi
  if [[ $CURRENT == openlitespeed ]] && ols_installed; then
    replace_ols_in_place
    return 0
  fi
  if ols_installed && ((REPLACE_OLS != 1)); then
    die "OpenLiteSpeed is installed in $LSWS and would be replaced. Tick 'Replace OpenLiteSpeed' to continue."
  fi
  if ent_installed; then
    log "LiteSpeed Enterprise already installed ($(lsws_version)); updating configuration only"
  else
    if ols_installed; then
      remove_idle_ols
    fi
    apache_side
    fetch_lsws1clk
    install_enterprise_files
    ((ENT_OK)) ||
      die "LiteSpeed Enterprise did not install (no $LSWS/conf/httpd_config.xml). Check the serial key and the log above."
  fi
  configure_enterprise_apache_mode
  install_lsphp
  stop_stray_lshttpd
  park lsws litespeed
  log "LiteSpeed Enterprise $(lsws_version) ready"
}

# ---------------------------------------------------------------- in-place replacement

replace_ols_in_place() {
  printf -v STAMP '%(%Y%m%d-%H%M%S)T' -1
  command -v varnholtctl >/dev/null || die "varnholtctl (Varnholt agent) not found"
  varnholtctl webserver >/dev/null 2>&1 || die "the Varnholt agent is not answering; nothing was changed"
  OLS_SAVED="/root/varnholt-ols-$STAMP"
  replace_prepare
  replace_backup
  local offline_since=$EPOCHSECONDS
  replace_swap
  replace_switch
  log "sites were offline for $((EPOCHSECONDS - offline_since)) seconds"
  replace_check
}

replace_prepare() {
  log "Step 1/5: preparing while OpenLiteSpeed keeps serving sites"
  apache_side
  ensure_epel_tools
  fetch_lsws1clk
  install_lsphp
  log "Updating system packages first (lsws1clk would do it while sites are offline)"
  dnf -y upgrade --exclude='openlitespeed*' || warn "dnf upgrade reported problems; continuing"
}

# Everything a rollback needs lives outside $LSWS, which LiteSpeed's
# installer empties first: the archive, and beside it the lsphp builds (and,
# once OpenLiteSpeed is removed, its conf and admin directories).
replace_backup() {
  local d
  log "Step 2/5: backing up the OpenLiteSpeed configuration"
  OLS_BACKUP="/root/varnholt-ols-backup-$STAMP.tgz"
  private tar -czf "$ROOT$OLS_BACKUP" -C "$LSWS_DIR" conf admin/conf 2>/dev/null ||
    private tar -czf "$ROOT$OLS_BACKUP" -C "$LSWS_DIR" conf
  log "saved to $OLS_BACKUP"
  [[ -d $ROOT$OLS_SAVED ]] || mkdir -m 0700 "$ROOT$OLS_SAVED"
  for d in "$LSWS_DIR"/lsphp*; do
    if [[ -d $d ]] && ! cp -a -- "$d" "$ROOT$OLS_SAVED/"; then
      die "could not copy ${d##*/} to $OLS_SAVED (is /root full?); nothing of OpenLiteSpeed was changed"
    fi
  done
  log "lsphp builds copied to $OLS_SAVED"
}

# Sites are offline from here until the switch succeeds or the rollback
# has restarted OpenLiteSpeed.
replace_swap() {
  log "Step 3/5: replacing OpenLiteSpeed with LiteSpeed Enterprise - sites are offline until step 4 finishes"
  svc_off lsws
  if ! rpm -e --nodeps openlitespeed; then
    systemctl enable --now lsws || true
    die "could not remove the openlitespeed package; OpenLiteSpeed was restarted"
  fi
  # From here until the switch, any failure rolls back (on_exit).
  ROLLBACK_ON_EXIT=1
  # Leftovers of the package would make the installer take this for an upgrade.
  local d
  for d in conf admin; do
    if [[ -d $LSWS_DIR/$d ]]; then
      mv "$LSWS_DIR/$d" "$ROOT$OLS_SAVED/$d"
    fi
  done
  install_enterprise_files
  if ((!ENT_OK)); then
    warn "LiteSpeed Enterprise did not install (check the serial key and the log above)"
    rollback_ols "LiteSpeed Enterprise could not be installed"
  fi
  configure_enterprise_apache_mode
  install_lsphp
  stop_stray_lshttpd
}

replace_switch() {
  log "Step 4/5: switching the node to LiteSpeed Enterprise (the agent writes every site's config, tests it and starts LiteSpeed)"
  if ! varnholtctl webserver switch litespeed; then
    warn "the switch failed"
    rollback_ols "switching to LiteSpeed Enterprise failed" "(Enterprise files kept in $LSWS.failed-enterprise-$STAMP)"
  fi
  ROLLBACK_ON_EXIT=0
  # OpenLiteSpeed's lsphp copies are of no use any more; its files stay.
  rm -rf -- "$ROOT$OLS_SAVED"/lsphp*
}

replace_check() {
  local cgroup agent v
  log "Step 5/5: checking"
  if systemctl is-active --quiet lsws; then
    log "LiteSpeed Enterprise $(lsws_version) is serving sites"
  else
    warn "lsws is not active"
  fi
  cgroup=$(systemctl show -p ControlGroup --value lsws 2>/dev/null || true)
  if [[ $cgroup != *lshttpd.service* && $cgroup != *lsws.service* ]]; then
    warn "LiteSpeed is not running under its systemd service"
  fi
  for v in "${PHPS[@]}"; do
    if [[ -x $LSWS_DIR/lsphp$(short "$v")/bin/lsphp ]]; then
      log "LSPHP $v ok"
    else
      warn "LSPHP $v is missing: sites on PHP $v will not work"
    fi
  done
  agent=$(varnholtctl webserver 2>/dev/null || true)
  if [[ $agent == *'"litespeed"'* ]]; then
    log "agent web server: litespeed"
  fi
  log "OpenLiteSpeed config backup: $OLS_BACKUP (old files also in $OLS_SAVED)"
}

# The one way back from a failed replacement: puts OpenLiteSpeed back and
# ends the script with CAUSE, saying what could not be restored, if anything.
# A failing command in here ends the script with its status and leaves the
# archive and the saved copies for the operator.
rollback_ols() {
  local cause=$1 note=${2:-} missing
  ROLLBACK_ON_EXIT=0
  restore_ols
  if ((${#OLS_MISSING[@]})); then
    missing=$(printf '%s, ' "${OLS_MISSING[@]}")
    die "$cause; OpenLiteSpeed could not be fully restored, missing: ${missing%, } (saved copies in $OLS_SAVED, configuration archive $OLS_BACKUP)"
  fi
  die "$cause; OpenLiteSpeed was restored${note:+ $note}"
}

# Puts OpenLiteSpeed back as it was: package, conf and admin directories,
# lsphp builds, serving. What could not be put back is in OLS_MISSING.
restore_ols() {
  local failed="$LSWS_DIR.failed-enterprise-$STAMP" saved="$ROOT$OLS_SAVED" d name from want=()
  OLS_MISSING=()
  warn "restoring OpenLiteSpeed"
  svc_off lsws
  stop_stray_lshttpd
  if [[ -d $LSWS_DIR && ! -e $LSWS_DIR/conf/httpd_config.conf ]]; then
    mv "$LSWS_DIR" "$failed"
  fi
  dnf -y install openlitespeed || dnf -y reinstall openlitespeed
  from=$(restore_part conf)
  [[ -n $from && -f $LSWS_DIR/conf/httpd_config.conf ]] || OLS_MISSING+=("its configuration ($LSWS/conf)")
  [[ -n $(restore_part admin) && -d $LSWS_DIR/admin/conf ]] || OLS_MISSING+=("its admin configuration ($LSWS/admin/conf)")
  for d in "$saved"/lsphp* "$failed"/lsphp*; do
    if [[ -d $d && ! -e $LSWS_DIR/${d##*/} ]]; then cp -a -- "$d" "$LSWS_DIR/"; fi
  done
  # The builds OpenLiteSpeed had, and those this task asked for.
  for d in "$saved"/lsphp*; do
    if [[ -d $d ]]; then want+=("${d##*/}"); fi
  done
  for d in "${PHPS[@]}"; do want+=("lsphp$(short "$d")"); done
  while IFS= read -r name; do
    [[ -x $LSWS_DIR/$name/bin/lsphp ]] || OLS_MISSING+=("$name")
  done < <(printf '%s\n' "${want[@]}" | sort -u)
  systemctl enable --now lsws || true
  sleep 3
  if systemctl is-active --quiet lsws; then
    warn "OpenLiteSpeed is serving sites again (config restored from ${from:-$OLS_BACKUP})"
  else
    warn "OpenLiteSpeed did not come back by itself: check 'systemctl status lsws'. Config backup: $OLS_BACKUP"
    OLS_MISSING+=("a serving lsws (check 'systemctl status lsws')")
  fi
}

# Puts $LSWS/conf or $LSWS/admin back from its saved copy, else from the
# archive, and prints where it came from (nothing when from neither).
restore_part() {
  local name=$1 member=$1
  if [[ $name == admin ]]; then member=admin/conf; fi
  if [[ -d $ROOT$OLS_SAVED/$name ]]; then
    rm -rf -- "${LSWS_DIR:?}/$name"
    cp -a -- "$ROOT$OLS_SAVED/$name" "$LSWS_DIR/$name" && printf '%s' "$OLS_SAVED/$name"
  elif tar -xzf "$ROOT$OLS_BACKUP" -C "$LSWS_DIR" "$member" 2>/dev/null; then
    printf '%s' "$OLS_BACKUP"
  fi
}

# ---------------------------------------------------------------- update, reinstall, remove

backup_config() {
  local name=$1 out p
  shift
  local paths=() members=()
  for p; do
    if [[ -e $ROOT$p ]]; then
      paths+=("$p")
      members+=("${p#/}")
    fi
  done
  ((${#paths[@]})) || return 0
  out="/root/varnholt-$name-backup-$STAMP.tgz"
  if private tar -czf "$ROOT$out" -C "${ROOT:-/}" "${members[@]}" 2>/dev/null; then
    log "configuration backed up to $out"
  else
    warn "could not back up ${paths[*]}"
  fi
}

backup_server_config() {
  case $1 in
    nginx) backup_config nginx /etc/nginx ;;
    apache) backup_config apache /etc/httpd ;;
    nginx-apache) backup_config nginx-apache /etc/nginx /etc/httpd ;;
    *) backup_config "$1" "$LSWS/conf" "$LSWS/admin/conf" ;;
  esac
}

# Restarts the serving web server only after its configuration tests clean,
# so a bad configuration never takes it down.
restart_current() {
  case $1 in
    nginx)
      { nginx -t && systemctl restart nginx; } ||
        die "nginx config test failed after the $ACTION; nginx was not restarted"
      ;;
    apache)
      { apachectl configtest && systemctl restart httpd; } ||
        die "Apache config test failed after the $ACTION; Apache was not restarted"
      ;;
    nginx-apache)
      { apachectl configtest && nginx -t; } ||
        die "config test failed after the $ACTION; nothing was restarted"
      systemctl restart httpd
      systemctl restart nginx
      ;;
    openlitespeed | litespeed)
      stop_stray_lshttpd
      systemctl restart lsws || die "lsws did not start after the $ACTION: check 'systemctl status lsws'"
      ;;
  esac
  sleep 2
  log "$1 restarted and serving sites"
}

restart_php_fpm() {
  local units
  mapfile -t units < <(systemctl list-units --type=service --state=active --no-legend --plain \
    'php*-php-fpm.service' | awk '{print $1}')
  ((${#units[@]})) || return 0
  if systemctl restart "${units[@]}"; then
    log "PHP-FPM restarted: ${units[*]}"
  else
    warn "PHP-FPM restart failed"
  fi
}

# Upgrades the PHP builds of the server; never ends the script.
upgrade_php() {
  local pkgs
  if uses_lsphp "$SERVER"; then
    mapfile -t pkgs < <(rpm -qa --qf '%{NAME}\n' 'lsphp*' | sort -u)
    if ((${#pkgs[@]})); then
      log "Updating LSPHP"
      dnf -y upgrade "${pkgs[@]}" || warn "LSPHP update reported problems"
    fi
    return 0
  fi
  mapfile -t pkgs < <(rpm -qa --qf '%{NAME}\n' 'php[0-9][0-9]-php-*' | sort -u)
  if ((${#pkgs[@]})); then
    log "Updating PHP-FPM"
    dnf -y upgrade "${pkgs[@]}" || warn "PHP-FPM update reported problems"
  fi
  if [[ $SERVER == "$CURRENT" ]] ||
    [[ $SERVER == nginx-apache && ($CURRENT == nginx || $CURRENT == apache) ]]; then
    restart_php_fpm
  fi
}

nginx_version() {
  local out
  out=$(nginx -v 2>&1 || true)
  printf 'nginx %s' "${out##*/}"
}

apache_version() {
  local out version=
  out=$(httpd -v 2>&1 || true)
  if [[ $out =~ Apache/([0-9.]+) ]]; then version=${BASH_REMATCH[1]}; fi
  printf 'Apache %s' "$version"
}

update_litespeed() {
  local before=$1 lsup="$LSWS_DIR/admin/misc/lsup.sh"
  [[ -x $lsup ]] || die "LiteSpeed's updater ($LSWS/admin/misc/lsup.sh) is missing"
  log "Updating LiteSpeed Enterprise with lsup.sh (latest release)"
  bash "$lsup" -f || die "lsup.sh failed; LiteSpeed Enterprise stays on ${before:-its current version}"
  if [[ $CURRENT != litespeed ]]; then stop_stray_lshttpd; fi
}

update_packages() {
  local pkgs
  mapfile -t pkgs < <(server_rpms "$SERVER")
  ((${#pkgs[@]})) || die "no $SERVER packages found to update"
  if [[ $SERVER == openlitespeed ]]; then litespeed_repo; fi
  log "Updating ${pkgs[*]}"
  dnf -y upgrade "${pkgs[@]}" || die "dnf upgrade failed"
  if [[ $SERVER == openlitespeed && $CURRENT != openlitespeed ]]; then stop_stray_lshttpd; fi
}

do_update() {
  local before after
  installed "$SERVER" || die "$SERVER is not installed"
  before=$(lsws_version)
  if [[ $SERVER == litespeed ]]; then
    update_litespeed "$before"
  else
    update_packages
  fi
  upgrade_php
  if [[ $SERVER == "$CURRENT" ]]; then restart_current "$SERVER"; fi
  case $SERVER in
    nginx) log "$(nginx_version)" ;;
    apache) log "$(apache_version)" ;;
    nginx-apache) log "$(nginx_version) · $(apache_version)" ;;
    *)
      after=$(lsws_version)
      if [[ $after == "$before" ]]; then
        log "$SERVER is up to date (${after:-unknown})"
      else
        log "$SERVER updated: ${before:-?} -> ${after:-?}"
      fi
      ;;
  esac
}

do_reinstall() {
  local pkgs
  installed "$SERVER" || die "$SERVER is not installed; use Install"
  mapfile -t pkgs < <(server_rpms "$SERVER")
  backup_server_config "$SERVER"
  if ((${#pkgs[@]})); then
    if uses_lsphp "$SERVER"; then litespeed_repo; fi
    log "Reinstalling ${pkgs[*]} (changed config files are kept)"
    dnf -y reinstall "${pkgs[@]}" || die "dnf reinstall failed"
  fi
  # The install steps are idempotent: they put back base configuration and PHP.
  ACTION=install
  case $SERVER in
    nginx) nginx_packages ;;
    apache) apache_packages ;;
    nginx-apache)
      nginx_packages
      apache_packages
      ;;
    openlitespeed) install_openlitespeed ;;
    litespeed) install_litespeed ;;
  esac
  if ! uses_lsphp "$SERVER"; then install_php_fpm; fi
  ACTION=reinstall
  if [[ $SERVER == "$CURRENT" ]]; then
    restart_current "$SERVER"
    return 0
  fi
  case $SERVER in
    nginx) park nginx nginx ;;
    apache) park httpd apache ;;
    nginx-apache)
      if [[ $CURRENT != nginx ]]; then svc_off nginx; fi
      if [[ $CURRENT != apache && $CURRENT != litespeed ]]; then svc_off httpd; fi
      ;;
  esac
}

dnf_remove_installed() {
  local pkgs
  mapfile -t pkgs < <(installed_rpms "$@")
  if ((${#pkgs[@]})); then
    dnf -y remove --noautoremove "${pkgs[@]}"
  fi
}

remove_litespeed() {
  local unit
  backup_server_config litespeed
  svc_off lsws
  stop_stray_lshttpd
  for unit in /etc/systemd/system/lsws.service /etc/systemd/system/lshttpd.service \
    /usr/lib/systemd/system/lsws.service /usr/lib/systemd/system/lshttpd.service; do
    rm -f -- "$ROOT$unit"
  done
  systemctl daemon-reload
  # The lsphp builds belong to their packages, and other sites may use them.
  find "$LSWS_DIR" -mindepth 1 -maxdepth 1 ! -name 'lsphp*' -exec rm -rf -- {} +
  rm -f -- "$ROOT/root/.lsws-webadmin"
}

do_remove() {
  [[ -n $CURRENT ]] || die "the current web server is unknown; refusing to remove anything"
  [[ $SERVER != "$CURRENT" ]] || die "$SERVER is serving sites; switch to another web server first"
  installed "$SERVER" || die "$SERVER is not installed"
  case $SERVER in
    nginx)
      [[ $CURRENT != nginx-apache ]] || die "Nginx is used by Nginx + Apache (the current web server)"
      backup_server_config nginx
      svc_off nginx
      dnf -y remove --noautoremove nginx
      ;;
    apache)
      case $CURRENT in nginx-apache | litespeed) die "Apache is used by the current web server ($CURRENT)" ;; esac
      backup_server_config apache
      svc_off httpd
      dnf_remove_installed httpd mod_ssl mod_http2
      ;;
    nginx-apache)
      case $CURRENT in
        nginx | apache | litespeed)
          die "Nginx + Apache shares packages with the current web server ($CURRENT); remove Nginx or Apache on its own"
          ;;
      esac
      backup_server_config nginx-apache
      svc_off nginx httpd
      dnf_remove_installed nginx httpd mod_ssl mod_http2
      ;;
    openlitespeed)
      backup_server_config openlitespeed
      svc_off lsws
      stop_stray_lshttpd
      dnf -y remove --noautoremove openlitespeed
      if [[ -d $LSWS_DIR/conf ]]; then mv "$LSWS_DIR/conf" "$LSWS_DIR/conf.removed-$STAMP"; fi
      ;;
    litespeed) remove_litespeed ;;
  esac
  if installed "$SERVER"; then die "$SERVER is still present after the removal"; fi
  log "$SERVER removed. PHP builds were kept (other web servers and sites may use them)."
}

# ---------------------------------------------------------------- main

main() {
  trap 'on_error "$?" "$LINENO" "${BASH_COMMAND%% *}"' ERR
  trap on_exit EXIT
  parse_options "$@"
  check_start
  take_node_lock
  log "${ACTION^} $SERVER on $(hostname -f) (current web server: ${CURRENT:-unknown}${PHP_VERSIONS:+; PHP: $PHP_VERSIONS})"
  case $ACTION in
    install) do_install ;;
    update | reinstall | remove)
      "do_$ACTION"
      log "Done."
      ;;
  esac
  exit 0
}

# Tests source the script to reach single steps.
if ! (return 0 2>/dev/null); then
  main "$@"
fi
