#!/bin/sh
# scripts/install-deps counts a package as installed while its triggers wait for another apt run
# (dpkg then says "triggers-pending" or "triggers-awaited"), held ones too, and asks apt-get for
# those half installed or unknown. dpkg-query, apt-get and sudo are stand-ins here: nothing is
# installed, apt-get only notes what it was asked for.
#   install_deps_status.sh SCRIPTS_DIR
set -eu
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qs-install-deps.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
# Every package is $STATUS but $ODD, which is $ODD_STATUS; pipewire-pulse is $PIPEWIRE. An empty
# status is a package dpkg does not know.
cat >"$tmp/bin/dpkg-query" <<'END'
#!/bin/sh
for p; do :; done
case "$p" in
  "$ODD") s=$ODD_STATUS ;;
  pipewire-pulse) s=$PIPEWIRE ;;
  *) s=$STATUS ;;
esac
[ -n "$s" ] || { echo "dpkg-query: no packages found matching $p" >&2; exit 1; }
echo "$s"
END
cat >"$tmp/bin/apt-get" <<'END'
#!/bin/sh
echo "$*" >>"$APT_LOG"
END
cat >"$tmp/bin/sudo" <<'END'
#!/bin/sh
[ "$1" != -n ] || shift
exec "$@"
END
chmod +x "$tmp/bin/dpkg-query" "$tmp/bin/apt-get" "$tmp/bin/sudo"
export APT_LOG="$tmp/apt.log" STATUS="install ok installed" ODD ODD_STATUS PIPEWIRE=""

failed=0
# ODD, ODD_STATUS, PIPEWIRE, what apt-get is asked to install
while IFS='|' read -r ODD ODD_STATUS PIPEWIRE wanted; do
  : >"$APT_LOG"
  if ! out=$(PATH="$tmp/bin:$PATH" bash "$1/install-deps" --tests 2>&1); then
    echo "$ODD '$ODD_STATUS': install-deps failed: $out" >&2
    failed=1
    continue
  fi
  asked=$(sed -n 's/^install .*--no-install-recommends //p' "$APT_LOG")
  if [ "$asked" != "$wanted" ]; then
    echo "$ODD '$ODD_STATUS', pipewire-pulse '$PIPEWIRE': apt-get was asked for '$asked', not '$wanted'" >&2
    failed=1
  fi
done <<'END'
desktop-file-utils|install ok installed||
desktop-file-utils|install ok triggers-pending||
desktop-file-utils|install ok triggers-awaited||
desktop-file-utils|hold ok installed||
desktop-file-utils|install ok unpacked||desktop-file-utils
desktop-file-utils|install ok half-configured||desktop-file-utils
desktop-file-utils|deinstall ok config-files||desktop-file-utils
desktop-file-utils|||desktop-file-utils
pulseaudio||install ok triggers-pending|
pulseaudio||install ok triggers-awaited|
pulseaudio|||pulseaudio
END
exit $failed
