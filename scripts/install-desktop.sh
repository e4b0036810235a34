#!/usr/bin/env bash
# Registers Kestrow with the desktop for this user: a desktop entry that opens ".kestrow" setup
# files with the built program, and the MIME type of those files.
# Usage: scripts/install-desktop.sh [PATH-TO-Kestrow]
set -euo pipefail
cd "$(dirname "$0")/.."

exe=$(realpath "${1:-build/app/Kestrow}")
data="${XDG_DATA_HOME:-$HOME/.local/share}"
mkdir -p "$data/applications" "$data/mime/packages"

# The path goes into the entry's Exec line inside double quotes, where these characters would
# need escaping of their own; such a folder is refused rather than half-quoted.
case "$exe" in
  *[\\\"\`\$\|%\&]*) echo "install-desktop: move Kestrow to a folder without \\ \" \` \$ | % or & in its path" >&2; exit 1 ;;
esac
sed "s|@KESTROW_EXEC@|\"$exe\"|" app/resources/com.marlix.kestrow.desktop.in >"$data/applications/com.marlix.kestrow.desktop"
cp app/resources/kestrow-setup.xml "$data/mime/packages/kestrow-setup.xml"

update-mime-database "$data/mime" >/dev/null 2>&1 || true
update-desktop-database "$data/applications" >/dev/null 2>&1 || true
xdg-mime default com.marlix.kestrow.desktop application/x-kestrow-setup >/dev/null 2>&1 || true
echo "install-desktop: registered $exe for .kestrow setup files"
