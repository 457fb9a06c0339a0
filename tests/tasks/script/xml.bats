#!/usr/bin/env bats
# The Apache-config-mode edit of LiteSpeed Enterprise's httpd_config.xml.

# shellcheck disable=SC2154,SC2016 # bats sets stderr; some expected texts hold a literal $
load helpers

setup() {
  node_setup
  mkdir -p "$L/conf"
}

# Runs the edit alone on DOC placed as the node's httpd_config.xml.
edit() {
  cp "$STUB_DATA/$1" "$L/conf/httpd_config.xml"
  chmod 640 "$L/conf/httpd_config.xml"
  run --separate-stderr bash -c 'source "$1" && configure_enterprise_apache_mode' _ "$SCRIPT"
}

# The root's children as "tag text", listeners as "listener address".
summary() {
  python3 - "$L/conf/httpd_config.xml" <<'PY'
import sys
import xml.etree.ElementTree as ET
for child in ET.parse(sys.argv[1]).getroot():
    if child.tag == "listenerList":
        for listener in child.findall("listener"):
            print("listener", listener.findtext("address").strip())
    elif len(child):
        print(child.tag, "{...}")
    else:
        print(child.tag, (child.text or "").strip())
PY
}

@test "Apache config mode set in place, missing settings appended in order, 80/443 listeners gone" {
  edit enterprise.xml
  [[ $status == 0 && $output == "httpd_config.xml: Apache config mode on, 2 listener(s) on 80/443 removed" ]] ||
    show "edit"
  [[ $(summary) == 'serverName $HOSTNAME
user nobody
group nobody
loadApacheConf 1
phpSuExec 1
listener *:8088
tuning {...}
apacheConfFile /etc/httpd/conf/httpd.conf
apacheBinPath /usr/sbin/httpd
autoReloadApacheConf 1' ]] || show "result: $(summary)"
  local xml="$L/conf/httpd_config.xml"
  [[ $(head -n 1 "$xml") == '<?xml version="1.0" encoding="UTF-8"?>' ]] || show "declaration"
  grep -Fq '<!-- LiteSpeed Enterprise server configuration -->' "$xml" &&
    grep -Fq '<!-- tuning stays as shipped -->' "$xml" &&
    grep -Fq '    <maxConnections>10000</maxConnections>' "$xml" || show "untouched parts changed: $(cat "$xml")"
  [[ $(stat -c %a "$xml") == 640 ]] || show "mode changed"
  [[ -z $(find "$L/conf" -name '.httpd_config.xml.*') ]] || show "temp file left"
}

@test "addresses are trimmed and matched on their port: [::]:443 and 127.0.0.1:80 go, :8080 and :4430 stay" {
  edit ipv6.xml
  [[ $status == 0 && $output == "httpd_config.xml: Apache config mode on, 2 listener(s) on 80/443 removed" ]] ||
    show "edit"
  [[ $(summary) == "apacheBinPath /usr/sbin/httpd
listener *:8080
listener [::]:4430
loadApacheConf 1
apacheConfFile /etc/httpd/conf/httpd.conf
autoReloadApacheConf 1
phpSuExec 1" ]] || show "result: $(summary)"
}

@test "an unreadable document ends the script and stays as it was" {
  edit broken.xml
  [[ $status != 0 && $stderr == *"httpd_config.xml: mismatched tag"* ]] || show "parse failure"
  cmp -s "$STUB_DATA/broken.xml" "$L/conf/httpd_config.xml" || show "document changed"
}
