# Sourced by the tests that start Quillvane.exe under Wine (arguments: the build's bin folder and
# the test's own prefix): a fresh root with the program and its core folder copied to install/, its
# data and temporary folders, and the clean-up that ends every Wine process of the prefix.
bin="$1"
export WINEPREFIX="$2"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(mktemp -d)"
wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
pid=""
xpid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
# A command that fails outside fail() says which, rather than ending the test without a word.
trap 'echo "FAIL: line $LINENO: \"$BASH_COMMAND\" ended with $?"' ERR
log() { cat "$root"/data/app.log "$root"/data/logs/*.log 2>/dev/null; }
fail() { echo "FAIL: $*"; echo "--- stdout"; cat "$root/out" 2>/dev/null; echo "--- log"; log; exit 1; }
mkdir -p "$root/install" "$root/data" "$root/tmp"
cp "$bin/Quillvane.exe" "$root/install/"
cp -r "$bin/内核" "$root/install/"
# Windows paths of the data and temporary folders, through Wine's drive Z: (the Linux root).
export QVANE_DATA_DIR="Z:$root/data" QVANE_UI_PORT=0 TMP="Z:$root/tmp" TEMP="Z:$root/tmp"
