#!/usr/bin/env bats
# LiteSpeed Enterprise: installation, replacing an idle OpenLiteSpeed, and the
# in-place replacement of a serving OpenLiteSpeed with its rollbacks.

# shellcheck disable=SC2154,SC2016 # bats sets stderr; some expected texts hold a literal $
load helpers

# A fresh node and a task that carries a serial.
fresh() {
  node_setup
  export LSWS_SERIAL=ABCD-1234+xyz=
}

setup() { fresh; }

# The quiet installation: no serial and no password on the installer's command line.
QUIET_CALL="lsws1clk -Q --lsphp 83 --adminport 7080"
# The fallback, as the installer was always run.
LSWS1CLK_RE='^lsws1clk -Q --license ABCD-1234\+xyz= --lsphp 83 --adminpassword ([A-Za-z0-9]{1,20}) --adminport 7080$'
SAFE_CURL="curl --proto =https --tlsv1.2 -fsSL -o"

installer_call() { grep -E "$LSWS1CLK_RE" "$STUB_LOG" || show "installer not run as expected"; }

# The WebAdmin password saved for the operator.
webadmin_password() { sed -n 's/^admin \/ //p' "$N/root/.lsws-webadmin"; }

@test "fresh install: Apache side, quiet lsws1clk, serial and password through files, Apache config mode, lsphp, park" {
  run_script --server litespeed --current nginx
  succeeded
  logged "Apache packages (LiteSpeed Enterprise reads the Apache configs Varnholt writes)"
  logged "LiteSpeed Enterprise via LiteSpeed's lsws1clk installer (quiet mode)"
  grep -Eq "^$SAFE_CURL $TMPDIR/tmp\.[^/]+/lsws1clk\.sh https://raw\.githubusercontent\.com/litespeedtech/lsws1clk/master/lsws1clk\.sh\$" "$STUB_LOG" ||
    show "installer download"
  local password salt
  password=$(webadmin_password)
  [[ $password =~ ^[A-Za-z0-9]{1,20}$ ]] || show "credentials file"
  salt=$(sed -n 's/^openssl passwd -6 -salt \([A-Za-z0-9]\{8\}\) -stdin$/\1/p' "$STUB_LOG")
  [[ -n $salt ]] || show "no hash made"
  called_in_order "dnf -y install httpd mod_ssl" "systemctl disable --now httpd" "dnf -y install tar curl wget python3" \
    "$QUIET_CALL" "lshttpd -r" "openssl passwd -6 -salt $salt -stdin" \
    "dnf -y install lsphp83 lsphp83-common lsphp83-mysqlnd lsphp83-gd lsphp83-mbstring lsphp83-xml lsphp83-intl lsphp83-opcache lsphp83-process lsphp83-bcmath lsphp83-soap" \
    "systemctl stop lsws" "pgrep -f lshttpd" "systemctl disable --now lsws"
  # The serial and the password are on no command line, and not in the output.
  ! grep -Fq -e "$password" -e "$LSWS_SERIAL" "$STUB_LOG" || show "a secret on a command line"
  [[ $output != *"$password"* && $stderr != *"$password"* ]] || show "password logged"
  [[ $(cat "$L/admin/conf/htpasswd") == "admin:$(printf '%s\n' "$password" | openssl passwd -6 -salt "$salt" -stdin)" &&
    $(stat -c %a "$L/admin/conf/htpasswd") == 600 ]] || show "htpasswd"
  [[ $(cat "$L/conf/serial.no") == "$LSWS_SERIAL" && $(stat -c %a "$L/conf/serial.no") == 600 && -s $L/conf/license.key &&
    ! -e $L/conf/trial.key && ! -e $L/password ]] || show "key files"
  compgen -G "$L/conf/.serial-aside.*" >/dev/null && show "old key files left aside"
  grep -Eq "^chown lsadm $L/conf/\.serial\.no\.[A-Za-z0-9]+\$" "$STUB_LOG" &&
    grep -Eq "^chown lsadm $L/admin/conf/\.htpasswd\.[A-Za-z0-9]+\$" "$STUB_LOG" || show "files not given to lsadm"
  [[ $(stat -c %a "$N/root/.lsws-webadmin") == 600 && $(wc -l <"$N/root/.lsws-webadmin") == 1 ]] || show "credentials file"
  logged "serial key registered through /usr/local/lsws/conf/serial.no"
  logged "WebAdmin password set through /usr/local/lsws/admin/conf/htpasswd"
  logged "WebAdmin (port 7080) credentials saved to /root/.lsws-webadmin"
  printed "httpd_config.xml: Apache config mode on, 2 listener(s) on 80/443 removed"
  logged "lsws installed and left stopped (the switch starts it)"
  logged "LiteSpeed Enterprise 6.3.1 ready"
  logged "Done. Switch with Admin > Nodes > Web server (dry run first)."
  not_logged "falling back"
  [[ -z $(ls -A "$TMPDIR") ]] || show "installer left in TMPDIR"
}

@test "a failing file step falls back to the installer's options, saying so" {
  local c
  for c in "STUB_FAIL=lshttpd -r" "STUB_LICENSE=refused" "STUB_FAIL=openssl passwd *" "STUB_FAIL=chown lsadm *"; do
    fresh
    run --separate-stderr env "$c" "$SCRIPT" --server litespeed --current nginx
    succeeded
    warned "falling back to LiteSpeed's installer with the serial and the WebAdmin password as options (other accounts can see them in the process list while it runs)"
    [[ $(installer_call) =~ $LSWS1CLK_RE && ${BASH_REMATCH[1]} == "$(webadmin_password)" ]] || show "case: $c: fallback"
    called_in_order "$QUIET_CALL" "$(installer_call)"
    [[ -s $L/conf/license.key ]] || show "case: $c: no licence"
  done
  # With firewalld on, WebAdmin's port stays shut while the installer's password holds.
  fresh
  STUB_ACTIVE=firewalld run_script --server litespeed --current nginx
  succeeded
  called_in_order "$QUIET_CALL" "firewall-cmd --quiet --remove-port=7080/tcp" \
    "$(grep '^openssl passwd' "$STUB_LOG")" "firewall-cmd --quiet --permanent --add-service=http --add-service=https"
}

@test "installing Enterprise leaves a serving httpd running" {
  local current
  for current in apache nginx-apache; do
    fresh
    run_script --server litespeed --current "$current"
    succeeded
    not_called "disable --now httpd"
  done
}

@test "an installed Enterprise is reconfigured without a serial" {
  unset LSWS_SERIAL
  have_ent
  run_script --action reinstall --server litespeed --current litespeed --php 8.3
  succeeded
  logged "LiteSpeed Enterprise already installed (6.3.1); updating configuration only"
  printed "httpd_config.xml: Apache config mode on, 2 listener(s) on 80/443 removed"
  not_called "^lsws1clk|^curl"
  called_in_order "systemctl stop lsws" "systemctl restart lsws"
  logged "litespeed restarted and serving sites"
}

no_serial() { unset LSWS_SERIAL; }
idle_ols() { have_ols; }
serving_ols_without_agent() { have_ols; rm "$BATS_TEST_TMPDIR/bin/varnholtctl"; }

@test "refusals before any change" {
  refuses no_serial "a LiteSpeed serial key is required to install LiteSpeed Enterprise" -- --server litespeed
  refuses idle_ols "OpenLiteSpeed is installed in /usr/local/lsws and would be replaced. Tick 'Replace OpenLiteSpeed' to continue." \
    LSWS_SERIAL=ABCD-1234 -- --server litespeed --current nginx
  refuses serving_ols_without_agent "varnholtctl (Varnholt agent) not found" LSWS_SERIAL=ABCD-1234 -- --server litespeed --current openlitespeed
  refuses idle_ols "the Varnholt agent is not answering; nothing was changed" LSWS_SERIAL=ABCD-1234 "STUB_FAIL=varnholtctl webserver" \
    -- --server litespeed --current openlitespeed
}

@test "an installer that fails or leaves no httpd_config.xml fails the install" {
  local mode
  for mode in fail noxml; do
    fresh
    STUB_LSWS1CLK=$mode run_script --server litespeed --current nginx
    died "LiteSpeed Enterprise did not install (no /usr/local/lsws/conf/httpd_config.xml). Check the serial key and the log above."
    [[ ! -e $N/root/.lsws-webadmin ]] || show "credentials written"
  done
}

@test "an installer download that is empty or not a shell script is never run" {
  local body
  : >"$BATS_TEST_TMPDIR/empty"
  printf '<!DOCTYPE html>\n<title>429</title>\n' >"$BATS_TEST_TMPDIR/page"
  for body in empty page; do
    fresh
    STUB_CURL_BODY="$BATS_TEST_TMPDIR/$body" run_script --server litespeed --current nginx
    died "could not download LiteSpeed's installer (lsws1clk)"
    not_called "^lsws1clk"
  done
}

@test "an idle OpenLiteSpeed is removed with --replace-ols, without the five steps" {
  have_ols
  run_script --server litespeed --current nginx --replace-ols
  succeeded
  logged "Removing OpenLiteSpeed (replaced by Enterprise; it is not serving sites)"
  called_in_order "systemctl disable --now lsws" "rpm -e --nodeps openlitespeed" "dnf -y install httpd mod_ssl" "$QUIET_CALL" \
    "systemctl disable --now lsws"
  compgen -G "$N/root/varnholt-ols-backup-[0-9]*.tgz" >/dev/null || show "no backup"
  local kept
  kept=$(compgen -G "$N/root/varnholt-ols-[0-9]*/conf")
  [[ $(cat "$kept/httpd_config.conf") == "# serving OpenLiteSpeed" ]] || show "conf not kept"
  logged "OpenLiteSpeed's configuration kept in ${kept#"$N"}"
  not_logged "Step 1/5"
  logged "LiteSpeed Enterprise 6.3.1 ready"
}

# A node where OpenLiteSpeed serves sites; the agent answers.
serving_ols() {
  have_ols
  export STUB_ACTIVE=lsws
}

# The rows' end states of the node: packages, units, files.
unit_is() { # UNIT STATE(active|enabled) yes|no
  local has=no f=$STUB_HOME/$2
  if [[ ! -e $f ]]; then printf '%s\n' ${STUB_ACTIVE:-} >"$f"; fi # as the stub seeds it
  if grep -qx "$1" "$f"; then has=yes; fi
  [[ $has == "$3" ]] || show "$1 $2: $has, want $3"
}
rpm_is() {
  local has=no
  if grep -qx "$1" "$STUB_HOME/rpms"; then has=yes; fi
  [[ $has == "$2" ]] || show "package $1 installed: $has, want $2"
}
# OpenLiteSpeed as it was, serving.
ols_serving() {
  rpm_is openlitespeed yes
  unit_is lsws active yes
  unit_is lsws enabled yes
  [[ $(cat "$L/conf/httpd_config.conf") == "# serving OpenLiteSpeed" && ! -e $L/conf/httpd_config.xml &&
    $(cat "$L/admin/conf/admin_config.conf") == "# admin" && -x $L/bin/lshttpd && -x $L/lsphp83/bin/lsphp ]] ||
    show "OpenLiteSpeed not restored"
}
# LiteSpeed Enterprise serving in its place.
ent_serving() {
  rpm_is openlitespeed no
  unit_is lsws active yes
  unit_is lsws enabled yes
  [[ -f $L/conf/httpd_config.xml && ! -e $L/conf/httpd_config.conf && -x $L/lsphp83/bin/lsphp && -s $L/conf/license.key ]] ||
    show "Enterprise not in place"
}
# OpenLiteSpeed back on disk, but not serving.
ols_back_stopped() {
  rpm_is openlitespeed yes
  unit_is lsws active no
  [[ $(cat "$L/conf/httpd_config.conf") == "# serving OpenLiteSpeed" ]] || show "configuration not restored"
}
# A rollback that failed itself: the operator's copies are still there.
copies_kept() {
  compgen -G "$N/root/varnholt-ols-backup-*.tgz" >/dev/null || show "archive gone"
  [[ -x $(compgen -G "$N/root/varnholt-ols-2*")/lsphp83/bin/lsphp && -d $(compgen -G "$N/root/varnholt-ols-2*")/conf ]] ||
    show "saved copies gone"
}
# The current LiteSpeed Enterprise, serving.
ent_current_serving() {
  unit_is lsws active yes
  unit_is lsws enabled yes
}
nginx_parked() {
  rpm_is nginx yes
  unit_is nginx active no
  unit_is nginx enabled no
  unit_is httpd active yes
}
ent_stopped() { unit_is lsws active no; }

no_repo_release() { serving_ols; sed -i '/^litespeed-release$/d' "$STUB_HOME/rpms"; }
serving_ent() { have_ent; export STUB_ACTIVE=lsws; }
serving_apache() { have_apache; export STUB_ACTIVE=httpd; }

REMOVED="the replacement failed after OpenLiteSpeed's removal"
FAILED_ENT="LiteSpeed Enterprise could not be installed"

# Each row: name | node | knobs (blank-separated VAR=value, "~" for a blank)
# | arguments | exit status | last fatal message (a glob; "-" for none) |
# end state. Failures are injected after OpenLiteSpeed's removal unless the
# row says otherwise; healthy controls keep a broken stub from passing.
SCENARIOS=(
  "replacement succeeds|serving_ols||--current openlitespeed|0|-|ent_serving"
  "tools step fails|serving_ols|STUB_FAIL_AFTER=rpm~-e~* STUB_FAIL=dnf~-y~install~tar~curl~wget~python3|--current openlitespeed|1|$REMOVED (dnf exited with status 1); OpenLiteSpeed was restored|ols_serving"
  "lsphp step fails|no_repo_release|STUB_FAIL_AFTER=rpm~-e~* STUB_FAIL=curl~*~https://repo.litespeed.sh|--current openlitespeed|1|$REMOVED (curl exited with status 1); OpenLiteSpeed was restored|ols_serving"
  "config move fails|serving_ols|STUB_FAIL=mv~*/usr/local/lsws/admin~*|--current openlitespeed|1|$REMOVED (mv exited with status 1); OpenLiteSpeed was restored|ols_serving"
  "unparsable httpd_config.xml|serving_ols|STUB_LSWS1CLK=badxml|--current openlitespeed|1|$REMOVED (python3 exited with status 1); OpenLiteSpeed was restored|ols_serving"
  "vendor installer fails|serving_ols|STUB_LSWS1CLK=fail|--current openlitespeed|1|$FAILED_ENT; OpenLiteSpeed was restored|ols_serving"
  "vendor installer fails after emptying its directory|serving_ols|STUB_LSWS1CLK=wipefail|--current openlitespeed|1|$FAILED_ENT; OpenLiteSpeed was restored|ols_serving"
  "vendor installer leaves no lshttpd|serving_ols|STUB_LSWS1CLK=nobin|--current openlitespeed|1|$FAILED_ENT; OpenLiteSpeed was restored|ols_serving"
  "switch fails|serving_ols|STUB_FAIL=varnholtctl~webserver~switch~litespeed|--current openlitespeed|1|switching to LiteSpeed Enterprise failed; OpenLiteSpeed was restored (Enterprise files kept in /usr/local/lsws.failed-enterprise-2*)|ols_serving"
  "OpenLiteSpeed does not start again|serving_ols|STUB_LSWS1CLK=wipefail STUB_FAIL=systemctl~enable~--now~lsws|--current openlitespeed|1|$FAILED_ENT; OpenLiteSpeed could not be fully restored, missing: a serving lsws (check 'systemctl status lsws') (saved copies in /root/varnholt-ols-2*, configuration archive /root/varnholt-ols-backup-2*.tgz)|ols_back_stopped"
  "the package will not go|serving_ols|STUB_FAIL=rpm~-e~*|--current openlitespeed|1|could not remove the openlitespeed package; OpenLiteSpeed was restarted|ols_serving"
  "the rollback fails itself|serving_ols|STUB_LSWS1CLK=wipefail STUB_RC=5 STUB_FAIL=dnf~-y~*install~openlitespeed|--current openlitespeed|5|-|copies_kept"
  "install of the current LiteSpeed Enterprise|serving_ent||--current litespeed|0|-|ent_current_serving"
  "install of the current LiteSpeed Enterprise that will not restart|serving_ent|STUB_FAIL=systemctl~restart~lsws|--current litespeed|1|lsws did not start after the install: check 'systemctl status lsws'|ent_stopped"
  "fresh nginx install|serving_apache||--server nginx --current apache|0|-|nginx_parked"
)

@test "scenarios: the node's end state after each failure, and healthy controls" {
  local row name prep knobs args want_status want_message check k envs last
  for row in "${SCENARIOS[@]}"; do
    IFS='|' read -r name prep knobs args want_status want_message check <<<"$row"
    fresh
    $prep
    envs=()
    for k in $knobs; do envs+=("${k//\~/ }"); done
    [[ $args == *--server* ]] || args="--server litespeed $args"
    # shellcheck disable=SC2086 # the table's arguments hold no blanks
    run --separate-stderr env "${envs[@]}" "$SCRIPT" $args
    [[ $status == "$want_status" ]] || show "$name: status $status"
    last=$(printf '%s\n' "$stderr" | sed -n 's/^\[[0-9:]*\] ERROR: //p' | tail -n 1)
    if [[ $want_message == - ]]; then
      [[ -z $last || $want_status != 1 ]] || show "$name: died with $last"
    else
      # shellcheck disable=SC2053 # the expected message is a glob
      [[ $last == $want_message ]] || show "$name: died with: $last"
    fi
    $check || show "$name: end state"
  done
}

@test "in place: five steps while sites are offline only in steps 3 and 4" {
  local flag
  for flag in "" --replace-ols; do
    fresh
    serving_ols
    run_script --server litespeed --current openlitespeed $flag
    succeeded
    local step
    for step in "Step 1/5: preparing while OpenLiteSpeed keeps serving sites" \
      "Step 2/5: backing up the OpenLiteSpeed configuration" \
      "Step 3/5: replacing OpenLiteSpeed with LiteSpeed Enterprise - sites are offline until step 4 finishes" \
      "Step 4/5: switching the node to LiteSpeed Enterprise (the agent writes every site's config, tests it and starts LiteSpeed)" \
      "Step 5/5: checking"; do
      logged "$step"
    done
    local backup stamp
    backup=$(plain "$output" | sed -n 's/^==> saved to //p')
    [[ $backup =~ ^/root/varnholt-ols-backup-([0-9]{8}-[0-9]{6})\.tgz$ ]] || show "backup name"
    stamp=${BASH_REMATCH[1]}
    called_in_order "varnholtctl webserver" "dnf -y install httpd mod_ssl" "dnf -y install tar curl wget python3" \
      "dnf -y upgrade --exclude=openlitespeed*" "tar -czf $N$backup -C $L conf admin/conf" \
      "systemctl disable --now lsws" "rpm -e --nodeps openlitespeed" "$QUIET_CALL" \
      "systemctl stop lsws" "varnholtctl webserver switch litespeed" "systemctl is-active --quiet lsws"
    [[ $(tar -tzf "$N$backup" | sort | paste -sd' ') == "admin/conf/ admin/conf/admin_config.conf conf/ conf/httpd_config.conf" ]] ||
      show "backup content"
    # OpenLiteSpeed's own files wait outside the directory the installer empties.
    [[ -f $N/root/varnholt-ols-$stamp/conf/httpd_config.conf && -d $N/root/varnholt-ols-$stamp/admin/conf ]] || show "old dirs not aside"
    compgen -G "$N/root/varnholt-ols-$stamp/lsphp*" >/dev/null && show "lsphp copies kept after success"
    plain "$output" | grep -Eqx '==> sites were offline for [0-9]+ seconds' || show "offline time"
    logged "LiteSpeed Enterprise 6.3.1 is serving sites"
    logged "LSPHP 8.3 ok"
    logged "agent web server: litespeed"
    logged "OpenLiteSpeed config backup: $backup (old files also in /root/varnholt-ols-$stamp)"
    logged "Done. The node now runs LiteSpeed Enterprise."
    not_logged "WARN"
    not_logged "left stopped"
    ent_serving
  done
}

@test "in place: the final checks warn about what does not look right" {
  have_ols
  STUB_SWITCH=idle STUB_CGROUP=/system.slice/varnholt-task-0123abcd.service STUB_FAIL="dnf -y install lsphp82 *" run_script --server litespeed --current openlitespeed --php "8.2 8.3"
  succeeded
  warned "lsws is not active"
  warned "LiteSpeed is not running under its systemd service"
  warned "LSPHP 8.2 is missing: sites on PHP 8.2 will not work"
  logged "LSPHP 8.3 ok"
}

@test "in place: a failed dnf upgrade only warns" {
  serving_ols
  STUB_FAIL="dnf -y upgrade *" run_script --server litespeed --current openlitespeed
  succeeded
  warned "dnf upgrade reported problems; continuing"
}

@test "in place: the rollback after an installer that emptied its directory takes everything from /root" {
  serving_ols
  STUB_LSWS1CLK=wipefail run_script --server litespeed --current openlitespeed
  died "$FAILED_ENT; OpenLiteSpeed was restored"
  warned "LiteSpeed Enterprise did not install (check the serial key and the log above)"
  warned "restoring OpenLiteSpeed"
  local saved
  saved=$(compgen -G "$N/root/varnholt-ols-2*")
  warned "OpenLiteSpeed is serving sites again (config restored from ${saved#"$N"}/conf)"
  called_in_order "rpm -e --nodeps openlitespeed" "$QUIET_CALL" "$(installer_call)" "systemctl disable --now lsws" \
    "dnf -y install openlitespeed" "systemctl enable --now lsws"
  ols_serving
  not_called "switch"
}

@test "in place: a half-installed Enterprise is moved aside before OpenLiteSpeed returns" {
  serving_ols
  STUB_LSWS1CLK=nobin STUB_FAIL="dnf -y install openlitespeed" run_script --server litespeed --current openlitespeed
  died "$FAILED_ENT; OpenLiteSpeed was restored"
  called_in_order "dnf -y install openlitespeed" "dnf -y reinstall openlitespeed"
  [[ -f $(compgen -G "$L.failed-enterprise-*")/conf/httpd_config.xml ]] || show "half-installed tree not kept"
  ols_serving
}

@test "in place: a failing switch keeps Enterprise aside and restores OpenLiteSpeed with its lsphp" {
  serving_ols
  STUB_FAIL="varnholtctl webserver switch litespeed" run_script --server litespeed --current openlitespeed
  local failed
  failed=$(compgen -G "$L.failed-enterprise-*")
  died "switching to LiteSpeed Enterprise failed; OpenLiteSpeed was restored (Enterprise files kept in ${failed#"$N"})"
  warned "the switch failed"
  [[ -f $failed/conf/httpd_config.xml && -x $failed/lsphp83/bin/lsphp ]] || show "Enterprise tree not kept"
  ols_serving
  called_in_order "varnholtctl webserver switch litespeed" "systemctl disable --now lsws" "dnf -y install openlitespeed" \
    "systemctl enable --now lsws"
}

@test "a restore that cannot be complete names what is missing" {
  serving_ols
  mkdir -p "$N/root/varnholt-ols-x" "$BATS_TEST_TMPDIR/archive/conf"
  printf '# serving OpenLiteSpeed\n' >"$BATS_TEST_TMPDIR/archive/conf/httpd_config.conf"
  tar -czf "$N/root/archive.tgz" -C "$BATS_TEST_TMPDIR/archive" conf
  rm -rf "$L"
  # Neither copy holds the admin configuration, and no lsphp83 build was kept.
  run --separate-stderr bash -c 'source "$1" && PHPS=(8.3) OLS_SAVED=/root/varnholt-ols-x OLS_BACKUP=/root/archive.tgz STAMP=x &&
    rollback_ols "the test failed"' _ "$SCRIPT"
  died "the test failed; OpenLiteSpeed could not be fully restored, missing: its admin configuration (/usr/local/lsws/admin/conf), lsphp83 (saved copies in /root/varnholt-ols-x, configuration archive /root/archive.tgz)"
  warned "OpenLiteSpeed is serving sites again (config restored from /root/archive.tgz)"
}

@test "the serial is in no child's environment, and the backups in /root are private whatever the umask" {
  local current backup
  for current in nginx openlitespeed; do
    fresh
    [[ $current == nginx ]] || serving_ols
    umask 022
    run_script --server litespeed --current "$current"
    succeeded
    [[ ! -e $STUB_HOME/serial-env ]] ||
      show "$current: the serial in the environment of: $(sort -u "$STUB_HOME/serial-env" | paste -sd' ')"
    grep -q '^lsws1clk ' "$STUB_LOG" || show "$current: installer not run"
    [[ $current == openlitespeed ]] || continue
    backup=$(plain "$output" | sed -n 's/^==> saved to //p')
    [[ -n $backup && $(stat -c %a "$N$backup") == 600 ]] || show "$current: backup $backup not private"
  done
}
