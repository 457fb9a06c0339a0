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

LSWS1CLK_RE='^lsws1clk -Q --license ABCD-1234\+xyz= --lsphp 83 --adminpassword ([A-Za-z0-9]{1,20}) --adminport 7080$'
SAFE_CURL="curl --proto =https --tlsv1.2 -fsSL -o"

installer_call() { grep -E "$LSWS1CLK_RE" "$STUB_LOG" || show "installer not run as expected"; }

@test "fresh install: Apache side, lsws1clk saved then run, credentials, Apache config mode, lsphp, park" {
  run_script --server litespeed --current nginx
  succeeded
  logged "Apache packages (LiteSpeed Enterprise reads the Apache configs Varnholt writes)"
  logged "LiteSpeed Enterprise via LiteSpeed's lsws1clk installer (quiet mode)"
  grep -Eq "^$SAFE_CURL $TMPDIR/tmp\.[^/]+/lsws1clk\.sh https://raw\.githubusercontent\.com/litespeedtech/lsws1clk/master/lsws1clk\.sh\$" "$STUB_LOG" ||
    show "installer download"
  local call
  call=$(installer_call)
  [[ $call =~ $LSWS1CLK_RE ]]
  local password=${BASH_REMATCH[1]}
  called_in_order "dnf -y install httpd mod_ssl" "systemctl disable --now httpd" "dnf -y install tar curl wget python3" \
    "$call" "dnf -y install lsphp83 lsphp83-common lsphp83-mysqlnd lsphp83-gd lsphp83-mbstring lsphp83-xml lsphp83-intl lsphp83-opcache lsphp83-process lsphp83-bcmath lsphp83-soap" \
    "systemctl stop lsws" "pkill -9 -f lshttpd" "systemctl disable --now lsws"
  [[ $(stat -c %a "$N/root/.lsws-webadmin") == 600 && $(cat "$N/root/.lsws-webadmin") == "admin / $password" &&
    $(wc -l <"$N/root/.lsws-webadmin") == 1 ]] || show "credentials file"
  [[ $output != *"$password"* && $stderr != *"$password"* ]] || show "password logged"
  logged "WebAdmin (port 7080) credentials saved to /root/.lsws-webadmin"
  printed "httpd_config.xml: Apache config mode on, 2 listener(s) on 80/443 removed"
  logged "lsws installed and left stopped (the switch starts it)"
  logged "LiteSpeed Enterprise 6.3.1 ready"
  logged "Done. Switch with Admin > Nodes > Web server (dry run first)."
  [[ -z $(ls -A "$TMPDIR") ]] || show "installer left in TMPDIR"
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
  called_in_order "systemctl disable --now lsws" "rpm -e --nodeps openlitespeed" "dnf -y install httpd mod_ssl" "$(installer_call)" \
    "systemctl disable --now lsws"
  compgen -G "$N/root/varnholt-ols-backup-[0-9]*.tgz" >/dev/null || show "no backup"
  [[ $(cat "$L"/conf.ols-[0-9]*/httpd_config.conf) == "# serving OpenLiteSpeed" ]] || show "conf not moved aside"
  not_logged "Step 1/5"
  logged "LiteSpeed Enterprise 6.3.1 ready"
}

# A node where OpenLiteSpeed serves sites; the agent answers.
serving_ols() {
  have_ols
  export STUB_ACTIVE=lsws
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
      "systemctl disable --now lsws" "rpm -e --nodeps openlitespeed" "$(installer_call)" \
      "systemctl stop lsws" "varnholtctl webserver switch litespeed" "systemctl is-active --quiet lsws"
    [[ $(tar -tzf "$N$backup" | sort | paste -sd' ') == "admin/conf/ admin/conf/admin_config.conf conf/ conf/httpd_config.conf" ]] ||
      show "backup content"
    [[ -f $L/conf.ols-$stamp/httpd_config.conf && -d $L/admin.ols-$stamp/conf ]] || show "old dirs not aside"
    plain "$output" | grep -Eqx '==> sites were offline for [0-9]+ seconds' || show "offline time"
    logged "LiteSpeed Enterprise 6.3.1 is serving sites"
    logged "LSPHP 8.3 ok"
    logged "agent web server: litespeed"
    logged "OpenLiteSpeed config backup: $backup (old files also in /usr/local/lsws/conf.ols-$stamp)"
    logged "Done. The node now runs LiteSpeed Enterprise."
    not_logged "WARN"
    not_logged "left stopped"
  done
}

@test "in place: the final checks warn about what does not look right" {
  have_ols
  STUB_CGROUP=/system.slice/varnholt-task-0123abcd.service STUB_FAIL="dnf -y install lsphp82 *" run_script --server litespeed --current openlitespeed --php "8.2 8.3"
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

@test "in place: a package that will not go restarts OpenLiteSpeed" {
  serving_ols
  STUB_FAIL="rpm -e *" run_script --server litespeed --current openlitespeed
  died "could not remove the openlitespeed package; OpenLiteSpeed was restarted"
  called_in_order "systemctl disable --now lsws" "rpm -e --nodeps openlitespeed" "systemctl enable --now lsws"
  [[ -f $L/conf/httpd_config.conf && -d $L/admin/conf ]] || show "config moved"
  not_called "^lsws1clk"
}

ols_restored() {
  [[ $(cat "$L/conf/httpd_config.conf") == "# serving OpenLiteSpeed" && -f $L/admin/conf/admin_config.conf &&
    -x $L/bin/lshttpd && -x $L/lsphp83/bin/lsphp ]] || show "OpenLiteSpeed not restored"
}

@test "in place: a failing installer puts OpenLiteSpeed back" {
  serving_ols
  STUB_LSWS1CLK=fail run_script --server litespeed --current openlitespeed
  died "LiteSpeed Enterprise could not be installed; OpenLiteSpeed was restored"
  warned "LiteSpeed Enterprise did not install (check the serial key and the log above)"
  warned "restoring OpenLiteSpeed"
  local backup
  backup=$(compgen -G "$N/root/varnholt-ols-backup-*.tgz")
  called_in_order "rpm -e --nodeps openlitespeed" "$(installer_call)" "systemctl disable --now lsws" \
    "dnf -y install openlitespeed" "tar -xzf $backup -C $L" "systemctl enable --now lsws"
  warned "OpenLiteSpeed is serving sites again (config restored from ${backup#"$N"})"
  ols_restored
  compgen -G "$L/*.ols-*" >/dev/null && show "directories left aside"
  compgen -G "$L.failed-enterprise-*" >/dev/null && show "nothing failed to move aside"
  not_called "switch"
}

@test "in place: an installer that half worked is moved aside before OpenLiteSpeed returns" {
  serving_ols
  STUB_LSWS1CLK=nobin STUB_FAIL="dnf -y install openlitespeed" run_script --server litespeed --current openlitespeed
  died "LiteSpeed Enterprise could not be installed; OpenLiteSpeed was restored"
  called_in_order "dnf -y install openlitespeed" "dnf -y reinstall openlitespeed"
  local failed
  failed=$(compgen -G "$L.failed-enterprise-*")
  [[ -f $failed/conf/httpd_config.xml && -f $(compgen -G "$failed/conf.ols-*")/httpd_config.conf ]] ||
    show "half-installed tree not kept"
  ols_restored
}

@test "in place: a failing switch keeps Enterprise aside and restores OpenLiteSpeed with its lsphp" {
  serving_ols
  STUB_FAIL="varnholtctl webserver switch litespeed" run_script --server litespeed --current openlitespeed
  local failed
  failed=$(compgen -G "$L.failed-enterprise-*")
  died "switching to LiteSpeed Enterprise failed; OpenLiteSpeed was restored (Enterprise files kept in ${failed#"$N"})"
  warned "the switch failed"
  [[ -f $failed/conf/httpd_config.xml && -x $failed/lsphp83/bin/lsphp ]] || show "Enterprise tree not kept"
  ols_restored
  called_in_order "varnholtctl webserver switch litespeed" "systemctl disable --now lsws" "dnf -y install openlitespeed" \
    "systemctl enable --now lsws"
}

@test "in place: a rollback that fails itself ends with the failing status and keeps the archive" {
  serving_ols
  STUB_LSWS1CLK=fail STUB_RC=5 STUB_FAIL=$'dnf -y install openlitespeed\ndnf -y reinstall openlitespeed' \
    run_script --server litespeed --current openlitespeed
  [[ $status == 5 ]] || show "status"
  [[ $stderr != *"was restored"* ]] || show "claimed a restore"
  compgen -G "$N/root/varnholt-ols-backup-*.tgz" >/dev/null || show "archive gone"
}
