#!/usr/bin/env bats
# Update, reinstall and remove flows.

# shellcheck disable=SC2154,SC2016 # bats sets stderr; some expected texts hold a literal $
load helpers

setup() { node_setup; }

@test "update of a server that does not serve upgrades it and its PHP, restarts nothing" {
  have_apache
  rpms_add php83-php-fpm php83-php-cli
  run_script --action update --server apache --current nginx
  succeeded
  called_in_order "dnf -y upgrade httpd mod_ssl mod_http2" "dnf -y upgrade php83-php-cli php83-php-fpm"
  not_called "restart|configtest|list-units"
  logged "Updating httpd mod_ssl mod_http2"
  logged "Updating PHP-FPM"
  logged "Apache 2.4.62"
  logged "Done."
}

@test "update of the current server tests its config, then restarts it and PHP-FPM" {
  have_nginx
  rpms_add php83-php-fpm
  STUB_FPM_UNITS="php81-php-fpm.service php83-php-fpm.service" run_script --action update --server nginx --current nginx
  succeeded
  called_in_order "dnf -y upgrade nginx" "dnf -y upgrade php83-php-fpm" \
    "systemctl restart php81-php-fpm.service php83-php-fpm.service" "nginx -t" "systemctl restart nginx" "nginx -v"
  logged "PHP-FPM restarted: php81-php-fpm.service php83-php-fpm.service"
  logged "nginx restarted and serving sites"
  logged "nginx 1.26.2"
}

@test "update of nginx-apache restarts httpd before nginx and names both versions" {
  have_nginx
  have_apache
  run_script --action update --server nginx-apache --current nginx-apache
  succeeded
  called_in_order "dnf -y upgrade nginx httpd mod_ssl mod_http2" "apachectl configtest" "nginx -t" \
    "systemctl restart httpd" "systemctl restart nginx"
  logged "nginx 1.26.2 · Apache 2.4.62"
}

@test "PHP-FPM of nginx-apache restarts when nginx or apache serves" {
  have_nginx
  have_apache
  STUB_FPM_UNITS=php83-php-fpm.service run_script --action update --server nginx-apache --current apache
  called "systemctl restart php83-php-fpm.service"
  STUB_FPM_UNITS=php83-php-fpm.service STUB_FAIL="systemctl restart php*" run_script --action update --server nginx --current nginx
  succeeded
  warned "PHP-FPM restart failed"
}

@test "a failing config test stops the restart of the current server" {
  local c action server fail message
  for c in "update|nginx|nginx -t|nginx config test failed after the update; nginx was not restarted" \
    "reinstall|apache|apachectl configtest|Apache config test failed after the reinstall; Apache was not restarted" \
    "update|nginx-apache|nginx -t|config test failed after the update; nothing was restarted" \
    "update|openlitespeed|systemctl restart lsws|lsws did not start after the update: check 'systemctl status lsws'"; do
    IFS='|' read -r action server fail message <<<"$c"
    node_setup
    have_nginx
    have_apache
    have_ols
    STUB_FAIL=$fail run_script --action "$action" --server "$server" --current "$server"
    died "$message"
    not_called "^systemctl restart (nginx|httpd)"
  done
}

@test "update of OpenLiteSpeed reports the version it reached" {
  local c new message
  for c in "|openlitespeed is up to date (1.8.1)" "1.8.2|openlitespeed updated: 1.8.1 -> 1.8.2"; do
    IFS='|' read -r new message <<<"$c"
    node_setup
    have_ols
    STUB_NEW_VERSION=$new run_script --action update --server openlitespeed --current nginx
    succeeded
    called_in_order "dnf -y upgrade openlitespeed" "systemctl stop lsws" "pgrep -f lshttpd" \
      "dnf -y upgrade lsphp83 lsphp83-common"
    logged "Updating LSPHP"
    logged "$message"
  done
}

@test "update of LiteSpeed Enterprise runs its updater" {
  have_ent
  have_lsup
  STUB_NEW_VERSION=6.3.2 run_script --action update --server litespeed --current litespeed
  succeeded
  called_in_order "lsup.sh -f" "systemctl restart lsws"
  logged "Updating LiteSpeed Enterprise with lsup.sh (latest release)"
  logged "litespeed updated: 6.3.1 -> 6.3.2"
  STUB_LSUP_RC=1 run_script --action update --server litespeed --current nginx
  died "lsup.sh failed; LiteSpeed Enterprise stays on 6.3.2"
}

have_nginx_bare() { exe "$N/usr/sbin/nginx"; }

@test "update refusals and failures" {
  refuses true "nginx is not installed" -- --action update --server nginx
  refuses have_ent "LiteSpeed's updater (/usr/local/lsws/admin/misc/lsup.sh) is missing" -- --action update --server litespeed
  refuses have_nginx_bare "no nginx packages found to update" -- --action update --server nginx
  node_setup
  have_nginx
  STUB_FAIL="dnf -y upgrade nginx" run_script --action update --server nginx --current apache
  died "dnf upgrade failed"
}

@test "reinstall backs up the config, reinstalls the packages, redoes the install steps and parks" {
  have_nginx
  run_script --action reinstall --server nginx --current apache --php 8.3
  succeeded
  logged "configuration backed up to /root/varnholt-nginx-backup-$STAMP_FIXED.tgz"
  [[ $(tar -tzf "$N/root/varnholt-nginx-backup-$STAMP_FIXED.tgz" | sort | paste -sd' ') == "etc/nginx/ etc/nginx/conf.d/ etc/nginx/nginx.conf" ]] ||
    show "backup content"
  logged "Reinstalling nginx (changed config files are kept)"
  called_in_order "dnf -y reinstall nginx" "dnf -y install nginx" "dnf -y install php83-php-fpm php83-php-cli php83-php-mysqlnd php83-php-gd php83-php-mbstring php83-php-xml php83-php-intl php83-php-zip php83-php-opcache php83-php-bcmath php83-php-soap php83-php-process php83-php-sodium" \
    "systemctl disable --now nginx"
  logged "Done."
}

@test "reinstall without config paths writes no backup" {
  have_nginx
  rm -rf "$N/etc/nginx"
  run_script --action reinstall --server nginx --current apache --php 8.3
  succeeded
  [[ -z $(ls "$N/root") ]] || show "backup written"
  not_logged "backed up"
}

@test "reinstall of nginx-apache leaves httpd to LiteSpeed Enterprise" {
  have_nginx
  have_apache
  run_script --action reinstall --server nginx-apache --current litespeed --php 8.3
  succeeded
  called "systemctl disable --now nginx"
  not_called "disable --now httpd"
  called "dnf -y reinstall nginx httpd mod_ssl mod_http2"
}

@test "reinstall of the current Apache restarts it after a clean test" {
  have_apache
  run_script --action reinstall --server apache --current apache --php 8.3
  succeeded
  called_in_order "dnf -y reinstall httpd mod_ssl mod_http2" "dnf -y install httpd mod_ssl mod_http2" "apachectl configtest" "systemctl restart httpd"
  logged "apache restarted and serving sites"
  not_called "disable"
}

@test "reinstall refusals and failures" {
  refuses true "apache is not installed; use Install" -- --action reinstall --server apache --php 8.3
  node_setup
  have_nginx
  STUB_FAIL="dnf -y reinstall nginx" run_script --action reinstall --server nginx --current apache --php 8.3
  died "dnf reinstall failed"
}

both_web() { have_nginx; have_apache; }

@test "remove refusals change nothing" {
  refuses have_nginx "the current web server is unknown; refusing to remove anything" -- --action remove --server nginx
  refuses have_nginx "nginx is serving sites; switch to another web server first" -- --action remove --server nginx --current nginx
  refuses true "nginx is not installed" -- --action remove --server nginx --current apache
  refuses both_web "Nginx is used by Nginx + Apache (the current web server)" -- --action remove --server nginx --current nginx-apache
  refuses both_web "Apache is used by the current web server (litespeed)" -- --action remove --server apache --current litespeed
  refuses both_web "Apache is used by the current web server (nginx-apache)" -- --action remove --server apache --current nginx-apache
  refuses both_web "Nginx + Apache shares packages with the current web server (nginx); remove Nginx or Apache on its own" -- --action remove --server nginx-apache --current nginx
  refuses have_ent "openlitespeed is not installed" -- --action remove --server openlitespeed --current litespeed
}

@test "remove backs up, stops and removes the packages of each server" {
  local c server current prep stop remove backup p
  for c in "nginx|apache|have_nginx|nginx|nginx|etc/nginx" \
    "apache|nginx|have_apache|httpd|httpd mod_ssl mod_http2|etc/httpd" \
    "nginx-apache|openlitespeed|both_web|nginx httpd|nginx httpd mod_ssl mod_http2|etc/nginx etc/httpd" \
    "openlitespeed|nginx|have_ols|lsws|openlitespeed|usr/local/lsws/conf usr/local/lsws/admin/conf"; do
    IFS='|' read -r server current prep stop remove backup <<<"$c"
    node_setup
    $prep
    run_script --action remove --server "$server" --current "$current"
    succeeded
    called_in_order "systemctl disable --now $stop" "dnf -y remove --noautoremove $remove"
    for p in $backup; do
      tar -tzf "$N/root/varnholt-$server-backup-$STAMP_FIXED.tgz" | grep -qx "$p/" || show "$p not in the backup"
    done
    logged "$server removed. PHP builds were kept (other web servers and sites may use them)."
    logged "Done."
  done
  [[ -d $L/conf.removed-$STAMP_FIXED && ! -e $L/conf ]] || show "OpenLiteSpeed conf not moved aside"
}

@test "remove of LiteSpeed Enterprise keeps only the lsphp builds" {
  have_ent
  printf '[Service]\n' | tee "$N/etc/systemd/system/lsws.service" "$N/usr/lib/systemd/system/lshttpd.service" >/dev/null
  run_script --action remove --server litespeed --current nginx
  succeeded
  [[ $(ls -A "$L") == lsphp83 && -x $L/lsphp83/bin/lsphp ]] || show "left in lsws: $(ls -A "$L")"
  [[ ! -e $N/etc/systemd/system/lsws.service && ! -e $N/usr/lib/systemd/system/lshttpd.service ]] || show "unit files"
  [[ ! -e $N/root/.lsws-webadmin ]] || show "credentials kept"
  called_in_order "systemctl disable --now lsws" "systemctl stop lsws" "systemctl daemon-reload"
  [[ -f $N/root/varnholt-litespeed-backup-$STAMP_FIXED.tgz ]] || show "no backup"
  logged "litespeed removed. PHP builds were kept (other web servers and sites may use them)."
}

@test "a server still present after its removal is an error" {
  have_nginx
  STUB_DNF_BARE=1 run_script --action remove --server nginx --current apache
  died "nginx is still present after the removal"
}

@test "a failed backup only warns" {
  have_nginx
  STUB_FAIL="tar -czf *" run_script --action remove --server nginx --current apache
  succeeded
  warned "could not back up /etc/nginx"
}

@test "a configuration backup in /root is private whatever the umask" {
  have_nginx
  umask 022
  run_script --action reinstall --server nginx --current apache --php 8.3
  succeeded
  [[ $(stat -c %a "$N/root/varnholt-nginx-backup-$STAMP_FIXED.tgz") == 600 ]] || show "backup mode"
}
