# Shared by tools/testvm and its set-up: where the guest's kernel lives and whether it is complete.

# Root keeps one cache per machine; anybody else keeps their own.
if [ -z "${TESTVM_CACHE:-}" ]; then
  if [ "$(id -u)" = 0 ]; then
    TESTVM_CACHE=/var/cache/service-testvm
  else
    TESTVM_CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/service-testvm
  fi
fi
TESTVM_D=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

die() {
  local rc=$1
  shift
  echo "testvm: $*" >&2
  exit "$rc"
}

# The initramfs carries the init script, so a changed init means a stale cache.
init_stamp() { sha256sum <"$TESTVM_D/init" | cut -d' ' -f1; }

cache_ready() {
  local c=$TESTVM_CACHE/current
  [ -f "$c/.unpacked" ] && [ -f "$c/initrd.cpio" ] && [ -f "$c/version" ] &&
    [ "$(cat "$c/init.sum" 2>/dev/null)" = "$(init_stamp)" ] &&
    command -v qemu-system-x86_64 >/dev/null
}
