# shellcheck shell=bash
# The virtual board for scripts: source this file, then
#   vboard_install                      the Debian packages it needs (only the missing ones)
#   vboard_up PREFIX [--service FILE] [--clients N]
#   vboard_down PREFIX                  safe after a failure, a crash, or twice
#   vboard_exec PREFIX CMD...           in the router
#   vboard_client PREFIX N CMD...       in LAN client N
#   vboard_isp PREFIX CMD...            in the provider
#   vboard_isp_ipv6 PREFIX [OPTION...]  the provider's IPv6 on (router advertisements, DHCPv6-PD)
#   vboard_dir PREFIX                   the state directory (stubs.log, the provider's leases)
# Each is the `vboard` command of this directory (tools/vboard/README.md): a test may just as
# well run that with an argument vector.
VBOARD_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

vboard_install() { "$VBOARD_DIR/vboard" install; }
vboard_up() { "$VBOARD_DIR/vboard" up "$@"; }
vboard_down() { "$VBOARD_DIR/vboard" down "$@"; }
vboard_exec() { "$VBOARD_DIR/vboard" exec "$@"; }
vboard_client() { "$VBOARD_DIR/vboard" client "$@"; }
vboard_isp() { "$VBOARD_DIR/vboard" isp "$@"; }
vboard_isp_ipv6() { "$VBOARD_DIR/vboard" isp-ipv6 "$@"; }
vboard_dir() { "$VBOARD_DIR/vboard" dir "$@"; }
