#!/bin/bash
# Stand-in for LiteSpeed's one-click installer: records its arguments and lays
# out an Enterprise tree. STUB_LSWS1CLK=fail exits 1; =noxml leaves no
# httpd_config.xml; =nobin leaves no lshttpd.
printf 'lsws1clk %s\n' "$*" >>"$STUB_LOG"
mode=${STUB_LSWS1CLK:-ok}
[[ $mode == fail ]] && exit 1
lsws=$VARNHOLT_ROOT/usr/local/lsws
mkdir -p "$lsws/bin" "$lsws/conf" "$lsws/admin/conf"
if [[ $mode != nobin ]]; then
  printf '#!/bin/sh\n' >"$lsws/bin/lshttpd"
  chmod 755 "$lsws/bin/lshttpd"
fi
[[ $mode == noxml ]] && exit 0
cp "$STUB_DATA/enterprise.xml" "$lsws/conf/httpd_config.xml"
printf '6.3.1\n' >"$lsws/VERSION"
