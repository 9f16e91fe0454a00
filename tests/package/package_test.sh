#!/usr/bin/env bash
# The Debian package as a person gets it: lintian finds no error, it holds the expected files, it
# installs with apt-get, the program starts from its desktop entry (with the stand-in engine in
# the packaged engine's place) and reaches its engine, and apt-get remove leaves nothing behind.
#   tests/package/package_test.sh PACKAGE.deb      (as root: it installs and removes the package)
# The program's start-up update check is turned off in its home; it runs without the environment's
# proxy settings, and with MIRVAL_LOOPBACK_ONLY=1 in a network namespace with only loopback up.
set -uo pipefail
deb=$(realpath "$1")
name=qovcore-shell
passed=0 failed=0
check() {  # check NAME COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
    passed=$((passed + 1))
  else
    echo "FAILED: $what"
    failed=$((failed + 1))
  fi
}
work=$(mktemp -d)
cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null
  dpkg-query -W "$name" >/dev/null 2>&1 && DEBIAN_FRONTEND=noninteractive apt-get remove -y -q "$name" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

check "lintian reports no error" lintian --fail-on error "$deb"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | sort > "$work/contents"
expected=(
  /usr/bin/mirval
  /usr/lib/mirval/mirval
  /usr/lib/mirval/mirval-engine
  /usr/lib/mirval/resources/legal/EULA.txt
  /usr/lib/mirval/resources/runtime/runtime.json
  /usr/lib/mirval/stand-in-engine/engine/api/server.py
  /usr/share/applications/com.mirval.desktop.desktop
  /usr/share/icons/hicolor/32x32/apps/com.mirval.desktop.png
  /usr/share/icons/hicolor/128x128/apps/com.mirval.desktop.png
  /usr/share/icons/hicolor/256x256/apps/com.mirval.desktop.png
  /usr/share/icons/hicolor/512x512/apps/com.mirval.desktop.png
  /usr/share/icons/hicolor/scalable/apps/com.mirval.desktop.svg
  /usr/share/doc/qovcore-shell/copyright
  /usr/share/doc/qovcore-shell/changelog.gz
  /usr/share/man/man1/mirval.1.gz
)
for path in "${expected[@]}"; do check "the package holds $path" grep -qx "$path" "$work/contents"; done
check "the package holds no test code but the stand-in engine" \
  bash -c "! grep -E '/tests/|\\.cpp$|__pycache__' '$work/contents'"
# The stand-in engine seals a package packed with a password with Debian's cryptography package.
check "the package depends on python3-cryptography" bash -c "dpkg-deb -f '$deb' Depends | grep -qw python3-cryptography"
check "the desktop entry is valid" bash -c "dpkg-deb --fsys-tarfile '$deb' | tar -xO ./usr/share/applications/com.mirval.desktop.desktop > '$work/entry.desktop' && desktop-file-validate '$work/entry.desktop'"

check "apt-get installs it" bash -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -q '$deb' > '$work/install.log' 2>&1 || { cat '$work/install.log'; false; }"
dpkg -L "$name" > "$work/installed" 2>/dev/null

# Start it the way a desktop does: the Exec line of the installed entry, in a fresh home.
exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/com.mirval.desktop.desktop)
mkdir -p "$work/home/state/com.mirval.desktop" "$work/runtime"
chmod 700 "$work/runtime"
printf '{\n  "check_for_updates_automatically": false\n}' > "$work/home/state/com.mirval.desktop/app-settings.json"
# Its X server stays in the machine's network on a number no other server holds; only the program
# goes offline (tools/offline) and reaches the server through its socket file.
tools=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../tools" && pwd)
(
  cd "$work/home" || exit 1
  HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/home/data" XDG_STATE_HOME="$work/home/state" \
    XDG_CONFIG_HOME="$work/home/config" XDG_CACHE_HOME="$work/home/cache" \
    MIRVAL_STANDIN_RECORD="$work/record.jsonl" GSETTINGS_BACKEND=memory \
    exec "$tools/with_displays" 1 "$tools/offline" $exec_line > "$work/program.log" 2>&1
) &
pid=$!
started=0
for _ in $(seq 1 120); do
  if grep -q '"/status"' "$work/record.jsonl" 2>/dev/null; then started=1; break; fi
  sleep 0.5
done
check "started from its desktop entry, it reaches its engine" test $started -eq 1
[ $started -eq 1 ] || cat "$work/program.log"
# Close it as the window manager would; a program that ignores that is killed.
program_pids() {
  local p
  for p in /proc/[0-9]*; do [ "$(readlink "$p/exe" 2>/dev/null)" = /usr/lib/mirval/mirval ] && echo "${p#/proc/}"; done
}
for p in $(program_pids); do kill -TERM "$p"; done
for _ in $(seq 1 40); do [ -z "$(program_pids)" ] && break; sleep 0.5; done
for p in $(program_pids); do kill -KILL "$p"; done
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
pid=""
sleep 1

check "apt-get removes it" bash -c "DEBIAN_FRONTEND=noninteractive apt-get remove -y -q '$name' > /dev/null 2>&1"
left=""
while read -r path; do
  case $path in /usr | /usr/bin | /usr/lib | /usr/share | /usr/share/* ) [ -d "$path" ] && continue ;; esac
  [ -e "$path" ] || [ -L "$path" ] && left="$left $path"
done < "$work/installed"
check "nothing of it is left behind${left:+ (left:$left)}" test -z "$left"
check "no program of it is still running" test -z "$(program_pids)"

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
