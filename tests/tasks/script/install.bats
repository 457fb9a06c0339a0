#!/usr/bin/env bats
# Install flows of nginx, Apache, Nginx + Apache and OpenLiteSpeed.

# shellcheck disable=SC2154,SC2016 # bats sets stderr; some expected texts hold a literal $
load helpers

setup() { node_setup; }

PHP83="dnf -y install php83-php-fpm php83-php-cli php83-php-mysqlnd php83-php-gd php83-php-mbstring php83-php-xml php83-php-intl php83-php-zip php83-php-opcache php83-php-bcmath php83-php-soap php83-php-process php83-php-sodium"
LSPHP83="dnf -y install lsphp83 lsphp83-common lsphp83-mysqlnd lsphp83-gd lsphp83-mbstring lsphp83-xml lsphp83-intl lsphp83-opcache lsphp83-process lsphp83-bcmath lsphp83-soap"
SAFE_CURL="curl --proto =https --tlsv1.2 -fsSL -o"

@test "nginx: nginx.org repository, package, Remi PHP-FPM over verified HTTPS, stock files disabled" {
  printf 'server {}\n' >"$N/etc/nginx/conf.d/default.conf"
  mkdir -p "$N/etc/opt/remi/php83/php-fpm.d"
  printf '[www]\n' >"$N/etc/opt/remi/php83/php-fpm.d/www.conf"
  run_script --server nginx --current apache
  succeeded
  [[ $(cat "$N/etc/yum.repos.d/nginx.repo") == '[nginx-stable]
name=nginx stable repo
baseurl=https://nginx.org/packages/centos/$releasever/$basearch/
gpgcheck=1
enabled=1
gpgkey=https://nginx.org/keys/nginx_signing.key
module_hotfixes=true' ]] || show "nginx.repo"
  [[ -e $N/etc/nginx/conf.d/default.conf.disabled && ! -e $N/etc/nginx/conf.d/default.conf ]] || show "default.conf"
  [[ -e $N/etc/opt/remi/php83/php-fpm.d/www.conf.disabled && ! -e $N/etc/opt/remi/php83/php-fpm.d/www.conf ]] ||
    show "www.conf"
  grep -Eq "^$SAFE_CURL [^ ]+/remi-release-9\.rpm https://rpms\.remirepo\.net/enterprise/remi-release-9\.rpm\$" "$STUB_LOG" ||
    show "remi-release download"
  called_in_order "dnf -y install nginx" "rpm -q remi-release" "$PHP83" "systemctl disable --now nginx"
  logged "PHP-FPM (Remi): 8.3"
  logged "nginx installed and left stopped (the switch starts it)"
}

@test "park leaves the service of the current web server running" {
  local c server current svc parked
  for c in "nginx nginx nginx 0" "nginx apache nginx 1" "nginx nginx-apache nginx 0" \
    "apache apache httpd 0" "apache nginx httpd 1" "apache nginx-apache httpd 0" "apache litespeed httpd 1"; do
    read -r server current svc parked <<<"$c"
    node_setup
    run_script --server "$server" --current "$current"
    succeeded
    if ((parked)); then
      called "systemctl disable --now $svc"
      logged "$svc installed and left stopped (the switch starts it)"
    else
      not_called "^systemctl (disable|stop)"
      not_logged "left stopped"
    fi
  done
}

@test "the Remi repository is added only once" {
  rpms_add remi-release
  run_script --server nginx
  succeeded
  not_called "^curl"
}

@test "apache: packages, self-signed certificate, event MPM, welcome page off" {
  printf 'welcome\n' >"$N/etc/httpd/conf.d/welcome.conf"
  run_script --server apache --current nginx
  succeeded
  logged "Apache 2.4 (event MPM) + mod_ssl + mod_http2"
  called_in_order "dnf -y install httpd mod_ssl mod_http2" \
    "openssl req -x509 -nodes -newkey rsa:2048 -days 3650 -subj /CN=node1.example.test -keyout $N/etc/pki/tls/private/localhost.key -out $N/etc/pki/tls/certs/localhost.crt" \
    "$PHP83" "systemctl disable --now httpd"
  [[ $(cat "$N/etc/httpd/conf.modules.d/00-mpm.conf") == "#LoadModule mpm_prefork_module modules/mod_mpm_prefork.so
LoadModule mpm_event_module modules/mod_mpm_event.so" ]] || show "00-mpm.conf"
  [[ -e $N/etc/httpd/conf.d/welcome.conf.disabled && ! -e $N/etc/httpd/conf.d/welcome.conf ]] || show "welcome.conf"
}

@test "apache: an existing certificate and a run certificate helper leave openssl alone" {
  printf 'CERT\n' >"$N/etc/pki/tls/certs/localhost.crt"
  run_script --server apache
  succeeded
  not_called "^openssl"
  node_setup
  exe "$N/usr/libexec/httpd-ssl-gencerts"
  run_script --server apache
  succeeded
  not_called "^openssl"
}

@test "nginx-apache: both servers, stopped unless the current one runs them" {
  local c current stopped
  for c in "apache|nginx" "nginx|httpd" "litespeed|nginx httpd" "nginx-apache|"; do
    IFS='|' read -r current stopped <<<"$c"
    node_setup
    run_script --server nginx-apache --current "$current"
    succeeded
    called_in_order "dnf -y install nginx" "dnf -y install httpd mod_ssl mod_http2" "httpd -M" "$PHP83"
    [[ $(grep -E '^systemctl disable --now' "$STUB_LOG" | sed 's/^systemctl disable --now //' | paste -sd' ') == "$stopped" ]] ||
      show "stopped for $current"
    logged "Nginx and Apache installed; the switch starts them"
    not_logged "mod_remoteip"
  done
  STUB_NO_REMOTEIP=1 run_script --server nginx-apache --current apache
  warned "mod_remoteip is not loaded: Apache would log 127.0.0.1 as the client address"
}

@test "openlitespeed: LiteSpeed repository script saved and checked before it runs, lsphp, vhosts include, park" {
  run_script --server openlitespeed --current nginx
  succeeded
  logged "Adding the LiteSpeed repository"
  grep -Eq "^$SAFE_CURL [^ ]+/litespeed-repo\.sh https://repo\.litespeed\.sh\$" "$STUB_LOG" || show "repo script download"
  called_in_order "litespeed-repo " "dnf -y install openlitespeed" "$LSPHP83" "systemctl disable --now lsws"
  [[ -f $L/conf/varnholt/vhosts.conf && ! -s $L/conf/varnholt/vhosts.conf ]] || show "vhosts.conf"
  [[ $(cat "$L/conf/httpd_config.conf") == "# stock
include /usr/local/lsws/conf/varnholt/vhosts.conf" ]] || show "include line"
  logged "LSPHP: 8.3"
  logged "lsws installed and left stopped (the switch starts it)"
  logged "OpenLiteSpeed 1.8.1 ready"
  logged "Done. Switch with Admin > Nodes > Web server (dry run first)."
}

@test "openlitespeed: an existing include and repository are kept as they are" {
  rpms_add litespeed-release
  mkdir -p "$L/conf"
  printf 'include /usr/local/lsws/conf/varnholt/vhosts.conf' >"$L/conf/httpd_config.conf"
  run_script --server openlitespeed --current openlitespeed
  succeeded
  not_called "^curl|^litespeed-repo"
  [[ $(grep -c varnholt/vhosts.conf "$L/conf/httpd_config.conf") == 1 ]] || show "include duplicated"
  not_called "^systemctl disable"
}

@test "openlitespeed: a main config without a final line break gets the include on its own line" {
  rpms_add litespeed-release
  mkdir -p "$L/conf"
  printf 'serverName node1' >"$L/conf/httpd_config.conf"
  run_script --server openlitespeed
  succeeded
  [[ $(cat "$L/conf/httpd_config.conf") == "serverName node1
include /usr/local/lsws/conf/varnholt/vhosts.conf" ]] || show "include line"
}

@test "openlitespeed: refused over Enterprise; a package without its config dies" {
  refuses have_ent "LiteSpeed Enterprise is installed in /usr/local/lsws. OpenLiteSpeed and LiteSpeed Enterprise share that directory; remove Enterprise first." -- --server openlitespeed --current nginx
  node_setup
  STUB_DNF_BARE=1 run_script --server openlitespeed
  died "openlitespeed package installed but /usr/local/lsws/conf/httpd_config.conf is missing"
}

@test "a repository script that is not a shell script is never run" {
  printf '<html>Service unavailable</html>\n' >"$BATS_TEST_TMPDIR/page"
  STUB_CURL_BODY="$BATS_TEST_TMPDIR/page" run_script --server openlitespeed
  died "the LiteSpeed repository set-up script did not download as a shell script"
  not_called "^litespeed-repo|^dnf"
}

@test "lsphp: failed packages and missing files only warn; missing files are reinstalled first" {
  STUB_FAIL="dnf -y install lsphp82 *" run_script --server openlitespeed --php "8.2 8.3"
  succeeded
  warned "lsphp82 packages incomplete"
  warned "lsphp82 binary missing"
  warned "some LSPHP versions are missing; accounts on those versions will not run PHP under LiteSpeed"
  not_called "^dnf -y reinstall"
  node_setup
  rpms_add lsphp83 lsphp83-common lsphp82
  STUB_FAIL="dnf -y install lsphp83 *" run_script --server openlitespeed
  succeeded
  logged "lsphp83 files are missing; reinstalling the packages"
  called "dnf -y reinstall lsphp83 lsphp83-common"
  warned "lsphp83 packages incomplete"
  not_logged "binary missing"
}

@test "the firewall opens http and https only when firewalld runs" {
  STUB_ACTIVE=firewalld run_script --server nginx
  succeeded
  called_in_order "firewall-cmd --quiet --permanent --add-service=http --add-service=https" "firewall-cmd --quiet --reload"
  node_setup
  STUB_ACTIVE=firewalld STUB_FAIL="firewall-cmd *" run_script --server nginx
  succeeded
  node_setup
  run_script --server nginx
  not_called "^firewall-cmd"
}

@test "a failed package installation ends the script with dnf's status" {
  STUB_FAIL="dnf -y install httpd mod_ssl mod_http2" STUB_RC=3 run_script --server apache
  [[ $status == 3 && $stderr != *"ERROR: "* ]] || show "status"
  not_called "^openssl|^systemctl"
}
