#!/usr/bin/env bash
# The install layout: cmake --install of the build into a scratch prefix puts
# both programs in <prefix>/bin, the desktop entry (naming the installed
# shell) and the icon under <prefix>/share, and the web UI, when the build
# has one, in <prefix>/share/kavio/webui. Usage: install_layout.sh <build dir>
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
prefix=$(mktemp -d /tmp/kavio-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install layout: FAILED: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for program in kavio-core kavio-desktop; do
  [ -x "$prefix/bin/$program" ] || fail "no executable $prefix/bin/$program"
done
entry=$prefix/share/applications/app.kavio.desktop.desktop
[ -f "$entry" ] || fail "no desktop entry"
grep -qx "Exec=\"$prefix/bin/kavio-desktop\"" "$entry" || fail "the desktop entry does not start the installed shell"
grep -qx "Icon=app.kavio.desktop" "$entry" || fail "the desktop entry names no icon"
icon=$prefix/share/icons/hicolor/512x512/apps/app.kavio.desktop.png
[ "$(head -c 8 "$icon" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "no PNG icon at $icon"
if [ -d "$build/core/webui" ]; then
  [ -d "$prefix/share/kavio/webui" ] || fail "the build has a web UI but the install has none in share/kavio/webui"
fi
echo "install layout: passed"
