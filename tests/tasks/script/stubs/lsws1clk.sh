#!/bin/bash
# Stand-in for LiteSpeed's one-click installer: records its arguments and,
# like the real one, empties the install directory before laying out an
# Enterprise tree. Without --adminpassword it makes a password of its own,
# and it prints the password it uses; without --license it installs the
# trial key. STUB_LSWS1CLK=fail exits 1 before touching anything; =wipefail
# exits 1 after emptying the directory; =noxml leaves no httpd_config.xml;
# =nobin leaves no lshttpd; =badxml leaves one that does not parse.
printf 'lsws1clk %s\n' "$*" >>"$STUB_LOG"
if [[ -n ${LSWS_SERIAL+set} ]]; then printf 'lsws1clk\n' >>"$STUB_HOME/serial-env"; fi
password=STUBPASS$RANDOM$RANDOM serial=
while (($#)); do
  case $1 in
    --adminpassword) password=$2 ;;
    --license) serial=$2 ;;
  esac
  shift
done
mode=${STUB_LSWS1CLK:-ok}
[[ $mode == fail ]] && exit 1
lsws=$VARNHOLT_ROOT/usr/local/lsws
rm -rf "$lsws"
[[ $mode == wipefail ]] && exit 1
mkdir -p "$lsws/bin" "$lsws/conf" "$lsws/admin/conf"
if [[ $mode != nobin ]]; then
  ln -s "$STUB_DIR/stub" "$lsws/bin/lshttpd"
fi
printf 'WebAdmin password is [%s].\n' "$password" >"$lsws/password"
echo "Your WebAdmin password is $password"
printf 'admin:stock-hash\n' >"$lsws/admin/conf/htpasswd"
if [[ -n $serial ]]; then
  printf '%s\n' "$serial" >"$lsws/conf/serial.no"
  printf 'KEY\n' >"$lsws/conf/license.key"
else
  printf 'TRIAL\n' >"$lsws/conf/trial.key"
fi
[[ $mode == noxml ]] && exit 0
if [[ $mode == badxml ]]; then
  cp "$STUB_DATA/broken.xml" "$lsws/conf/httpd_config.xml"
else
  cp "$STUB_DATA/enterprise.xml" "$lsws/conf/httpd_config.xml"
fi
printf '6.3.1\n' >"$lsws/VERSION"
