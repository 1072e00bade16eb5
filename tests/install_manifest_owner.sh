#!/bin/sh
# An install as root gives the list of installed files to the owner of the build folder, whether
# the list is new or left by root before, so that the owner's own install can rewrite it; a link
# to a file of root's at the list's name hands that file to no one and leaves it as it was.
#   install_manifest_owner.sh TOOLS_DIR
set -eu
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root, to install from a build folder that another user owns"
  exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qs-install-owner.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/src"
cat >"$tmp/src/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.25)
project(install_owner NONE)
install(FILES CMakeLists.txt DESTINATION share)
include("$1/install_manifest.cmake")
END
cmake -S "$tmp/src" -B "$tmp/build" >/dev/null
chown nobody:nogroup "$tmp/build"
list=$tmp/build/install_manifest.txt
roots=$tmp/roots
echo "root's own" >"$roots"

check() {  # what, prefix
  cmake --install "$tmp/build" --prefix "$tmp/$2" >/dev/null
  owner=$(stat -c %U:%G "$list")
  if [ "$owner" != nobody:nogroup ] || [ "$(cat "$list")" != "$tmp/$2/share/CMakeLists.txt" ]; then
    echo "$1: the list is $owner's and reads: $(cat "$list")" >&2
    exit 1
  fi
  owner=$(stat -c %U:%G "$roots")
  if [ "$owner" != root:root ] || [ "$(cat "$roots")" != "root's own" ]; then
    echo "$1: root's file became $owner's and reads: $(cat "$roots")" >&2
    exit 1
  fi
}
check "no list yet" first
check "the owner's list" second
: >"$list.new" && mv "$list.new" "$list"  # root's, as an install before this rule left it
check "a list root made" third
ln -f "$roots" "$list"
check "a hard link to a file of root's" fourth
ln -sf "$roots" "$list"
check "a symbolic link to a file of root's" fifth
echo "the list stays the build folder owner's through every install as root"
