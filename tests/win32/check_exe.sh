#!/usr/bin/env bash
# Reads the Windows executable back on this machine: the version block's texts and numbers, icon
# group 32512 with its six PNG images, the manifest, the GUI subsystem, and the DLLs it imports
# (Windows' own only: no OpenSSL, no MinGW runtime).
set -euo pipefail
exe="$1"
icons="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
check() {  # description, then the command that must succeed
  local what="$1"
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fail=1; fi
}

kind="$(file -b "$exe")"
check "PE32+ GUI executable ($kind)" grep -q '^PE32+ executable (GUI) x86-64' <<<"$kind"

dlls="$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)"
echo "imports: $(echo $dlls)"
check "no OpenSSL DLL" bash -c '! grep -Eq "ssl|crypto|curl|yaml|brotli" <<<"$1"' _ "$dlls"
check "no MinGW runtime DLL" bash -c '! grep -Eq "libstdc|libgcc|winpthread" <<<"$1"' _ "$dlls"
check "bcrypt.dll for the crypto" grep -qx 'bcrypt.dll' <<<"$dlls"

list="$(wrestool -l "$exe")"
echo "$list"
check "icon group 32512" grep -q -- "--type=14 --name=32512" <<<"$list"
check "a version block" grep -q -- "--type=16" <<<"$list"
check "a manifest" grep -q -- "--type=24" <<<"$list"

# The version block: UTF-16 texts after their keys, and the fixed numbers 2.0.89.0.
wrestool -x --raw --type=16 "$exe" >"$work/version.bin"
iconv -f UTF-16LE -t UTF-8 -c <"$work/version.bin" | tr -c '[:print:]' '\n' | grep -v '^$' >"$work/version.txt" || true
for pair in "CompanyName Vatrel" "FileDescription QuillvaneClash" "ProductName QuillvaneClash" \
            "FileVersion 2.0.89" "ProductVersion 2.0.89"; do
  set -- $pair
  check "version $1 = $2" bash -c 'grep -A1 -x "$1" "$3" | tail -n1 | grep -qx "$2"' _ "$1" "$2" "$work/version.txt"
done
check "block 000004b0 (neutral, Unicode)" grep -qx '000004b0' "$work/version.txt"
# VS_FIXEDFILEINFO: signature FEEF04BD, then file and product versions as 2.0 / 89.0 words.
fixed="$(od -An -tx1 -v "$work/version.bin" | tr -d ' \n')"
check "fixed versions 2.0.89.0" grep -q 'bd04effe0000010000000200000059000000020000005900' <<<"$fixed"
check "translation 0x0000 0x04B0" grep -q '0000b004' <<<"$fixed"

# The icon group: six images, 16 to 256 pixels, each the PNG from icons/ byte for byte. The
# directory of the rebuilt .ico: 6 bytes, then 16 per image (width, height, ..., size, offset).
wrestool -x --type=14 --name=32512 "$exe" -o "$work/icon.ico"
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
u8() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }
count="$(od -An -tu2 -j4 -N2 "$work/icon.ico" | tr -d ' ')"
check "six images" test "$count" -eq 6
seen=""
for ((i = 0; i < count; i++)); do
  entry=$((6 + 16 * i))
  w="$(u8 "$work/icon.ico" "$entry")"
  [ "$w" -eq 0 ] && w=256
  bpp="$(od -An -tu2 -j $((entry + 6)) -N2 "$work/icon.ico" | tr -d ' ')"
  size="$(u32 "$work/icon.ico" $((entry + 8)))"
  offset="$(u32 "$work/icon.ico" $((entry + 12)))"
  dd if="$work/icon.ico" of="$work/image$w.png" bs=4096 skip="$offset" count="$size" \
    iflag=skip_bytes,count_bytes status=none
  check "icon ${w}x$w: 32-bit" test "$bpp" -eq 32
  check "icon ${w}x$w: the PNG of icons/ as it is" cmp -s "$work/image$w.png" "$icons/quillvane-$w.png"
  seen="$seen $w"
done
check "sizes 16 24 32 48 64 256" test "$(echo $seen | tr ' ' '\n' | sort -n | tr '\n' ' ')" = "16 24 32 48 64 256 "

manifest="$(wrestool -x --raw --type=24 "$exe")"
check "manifest: common controls 6.0.0.0" grep -q 'Microsoft.Windows.Common-Controls" version="6.0.0.0"' <<<"$manifest"
check "manifest: asInvoker" grep -q 'level="asInvoker"' <<<"$manifest"
check "manifest: Windows 10" grep -q '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a' <<<"$manifest"
check "manifest: per-monitor DPI" grep -q 'PerMonitorV2' <<<"$manifest"

exit $fail
