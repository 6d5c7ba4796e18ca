#!/usr/bin/env bash
# The Debian package as a user gets it: built by ./qarn package, installed with apt-get, started
# from its installed files against qarn-service until the sign-in screen shows (screenshot in
# SHOTS/installed-signin-en.png), its qarnctl run, then purged, leaving no file of it behind and
# the machine's packages as they were.
#
#   installed_package.sh SOURCE_DIR QARN_SERVICE SHOTS_DIR
# Exits 77 (skipped) without root or when a qarnvpn package is already installed here.
set -euo pipefail

src=$1 service_bin=$2 shots=$3
# The installed program keeps its tokens in the keychain: a keyring daemon of this test's own,
# unlocked, for the rest of the script.
if [ -z "${QARN_PACKAGE_TEST_KEYRING:-}" ]; then
    QARN_PACKAGE_TEST_KEYRING=1 exec "$src/tools/with-keyring.sh" "$0" "$@"
fi
apt_opts=(-o DPkg::Lock::Timeout=600 -y -qq --no-install-recommends)
started=$SECONDS

say() { printf '[package test %3ds] %s\n' $((SECONDS - started)) "$*"; }
fail() { say "FAIL: $*"; exit 1; }

installed() { dpkg-query -W -f='${Status}' qarnvpn 2>/dev/null | grep -q 'install ok installed'; }
known() { dpkg-query -W -f='${Status}' qarnvpn 2>/dev/null | grep -qv 'not-installed'; }

if [ "$(id -u)" -ne 0 ]; then
    say "skipped: installing a package needs root"
    exit 77
fi
if known; then
    say "skipped: a qarnvpn package is already on this machine; it is left alone"
    exit 77
fi

work=$(mktemp -d /tmp/qarn-package-test.XXXXXX)
pids=()
we_installed=0
finish() {
    local rc=$?
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    if [ "$we_installed" -eq 1 ] && known; then
        DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" purge qarnvpn >/dev/null || true
    fi
    rm -rf "$work"
    exit $rc
}
trap finish EXIT

say "building the package"
"$src/qarn" package >"$work/package.log" 2>&1 || { tail -40 "$work/package.log"; fail "./qarn package failed"; }
deb=$(ls "$src"/build-package/package/qarnvpn_*.deb)
say "built $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

# What Debian's tools say about it; errors fail the test, the rest is shown.
mkdir -p "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
desktop-file-validate "$work"/unpacked/usr/share/applications/*.desktop ||
    fail "desktop-file-validate found errors"
appstreamcli validate --no-net "$work"/unpacked/usr/share/metainfo/*.xml >"$work/appstream.log" 2>&1 ||
    { cat "$work/appstream.log"; fail "appstreamcli validate found errors"; }
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian found errors"; }
say "desktop-file-validate, appstreamcli and lintian: no errors"
sed 's/^/    /' "$work/appstream.log" "$work/lintian.log"

# The package must bring nothing new along: everything it depends on is installed by ./qarn setup,
# so installing and purging it leaves the machine's other packages as they were.
plan=$(apt-get -s "${apt_opts[@]}" install "$deb" | grep '^Inst ' | awk '{print $2}')
[ "$plan" = qarnvpn ] || fail "installing would also bring: $(echo "$plan" | grep -vx qarnvpn | tr '\n' ' ')"

dpkg-query -W -f='${Package} ${Version} ${Status}\n' | sort >"$work/packages-before"
we_installed=1
DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install "$deb" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "apt-get install failed"; }
installed || fail "qarnvpn is not installed after apt-get install"
say "installed"

# The installed program from its own files only: the build tree and .cache are out of its sight.
for file in /usr/bin/QarnVPN /usr/bin/qarnctl /usr/libexec/qarnvpn/qarnvpn-captcha \
    /usr/share/applications/org.qarnvpn.qarnvpn.desktop \
    /usr/share/metainfo/org.qarnvpn.qarnvpn.metainfo.xml /usr/share/man/man1/qarnctl.1.gz \
    /usr/share/icons/hicolor/256x256/apps/org.qarnvpn.qarnvpn.png; do
    [ -e "$file" ] || fail "$file is not installed"
done
ls /usr/share/qarnvpn/fonts/Rubik_400Regular.ttf /usr/share/qarnvpn/fonts/Baloo2_800ExtraBold.ttf \
    /usr/share/qarnvpn/fonts/MaterialIconsOutlined-Regular.otf >/dev/null ||
    fail "the fonts are not installed"
# Qt's own texts (a dialog's standard buttons) in Arabic and Turkish come from this package.
dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep -qx ' *qt6-translations-l10n' ||
    fail "the package does not depend on qt6-translations-l10n"

core=$(cd "$work" && /usr/bin/qarnctl core) || fail "qarnctl core failed"
grep -q '^kind: ' <<<"$core" || fail "qarnctl core said: $core"
say "qarnctl core: $(tr '\n' ' ' <<<"$core")"

mkdir -p "$work/service" "$work/client"
# The service takes a free port itself and names it.
"$service_bin" serve --port 0 --data "$work/service" --exit-with-parent >"$work/service.log" 2>&1 &
pids+=($!)
port=
for _ in $(seq 300); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/service.log" | head -1)
    [ -n "$port" ] && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
done
[ -n "$port" ] || { cat "$work/service.log"; fail "qarn-service did not start"; }

# Which of the installed fonts the program opens: the tab bar's outlined icons are drawn only
# after sign-in, so the file being opened at start is what shows the program has them.
/usr/bin/python3 "$src/tests/package/watch_opens.py" /usr/share/qarnvpn/fonts "$work/watching" \
    >"$work/font-opens" &
pids+=($!)
for _ in $(seq 50); do [ -e "$work/watching" ] && break; sleep 0.1; done
[ -e "$work/watching" ] || fail "could not watch the fonts folder"

(cd "$work" && exec env -u LC_ALL LANG=en_US.UTF-8 LANGUAGE=en QARN_API_BASE="http://127.0.0.1:$port" \
    QARN_DATA_DIR="$work/client" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 /usr/bin/QarnVPN) \
    >"$work/client.log" 2>&1 &
client=$!
pids+=("$client")
# Debian's Python, which has the accessibility bindings (python3 may be another one on PATH).
geometry=$(/usr/bin/python3 "$src/tests/package/find_window.py" "$client" "Sign in" 90) ||
    { cat "$work/client.log"; fail "the sign-in screen did not show"; }
# The animated background and the screen's entrance settle before the picture is taken.
sleep 2
mkdir -p "$shots"
import -window root -crop "$geometry" +repage "$shots/installed-signin-en.png"
say "sign-in screen shown ($geometry), saved $shots/installed-signin-en.png"

# The program draws with the fonts the package installed, not with a fallback of the system.
maps=$(cat "/proc/$client/maps")
for font in Rubik Baloo2; do
    grep -q "/usr/share/qarnvpn/fonts/${font}_" <<<"$maps" || fail "the program has no $font font open"
done
grep -qx MaterialIconsOutlined-Regular.otf "$work/font-opens" ||
    fail "the program did not open the outlined icon font"
kill "$client"
wait "$client" 2>/dev/null || true
unset 'pids[-1]'

# The installed captcha page program loads the service's page with the installed web engine
# modules, and ends when its input does.
alive() { local state; state=$(ps -o stat= -p "$1" 2>/dev/null) && [ "${state:0:1}" != Z ]; }
mkfifo "$work/page-in"
(cd "$work" && exec /usr/libexec/qarnvpn/qarnvpn-captcha --url "http://127.0.0.1:$port/captcha" \
    <"$work/page-in" >"$work/page.out" 2>"$work/page.err") &
page=$!
pids+=("$page")
exec {page_in}>"$work/page-in"
for _ in $(seq 300); do
    grep -q '^loaded ' "$work/page.out" && break
    alive "$page" || break
    sleep 0.2
done
grep -qx 'loaded 1' "$work/page.out" ||
    { cat "$work/page.out" "$work/page.err"; fail "the captcha page program did not load the page"; }
exec {page_in}>&-
for _ in $(seq 100); do alive "$page" || break; sleep 0.1; done
! alive "$page" || fail "the captcha page program did not end with its input"
wait "$page" 2>/dev/null || true
unset 'pids[-1]'
say "captcha page program: loaded the page, ended with its input"

dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' | grep -v '/$' >"$work/files"
DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" purge qarnvpn >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; fail "apt-get purge failed"; }
we_installed=0
! known || fail "qarnvpn is still known to dpkg after the purge"
left=$(while read -r file; do if [ -e "$file" ] || [ -L "$file" ]; then echo "$file"; fi; done <"$work/files")
[ -z "$left" ] || fail "left after the purge: $left"
for dir in /usr/share/qarnvpn /usr/share/doc/qarnvpn /usr/libexec/qarnvpn; do
    [ ! -e "$dir" ] || fail "left after the purge: $dir"
done
dpkg-query -W -f='${Package} ${Version} ${Status}\n' | sort >"$work/packages-after"
diff "$work/packages-before" "$work/packages-after" >/dev/null ||
    fail "other packages changed: $(diff "$work/packages-before" "$work/packages-after")"
say "purged: none of its $(wc -l <"$work/files") files is left, other packages unchanged"
