// Registry operations whose subsystem is not built yet. Each one reaches the single placeholder.
// They are grouped by the folder that will hold them: the work that builds a subsystem deletes
// its block here and defines the operations there. (A function that is no registry row has its
// placeholder where its real body will go, in its own folder.)
#include "core/not_built.h"

#include <cstdio>

#include "core/services.h"
#include "core/utils.h"

namespace {
bool g_reached = false;
}

int not_built(const char* service, const char* operation) {
  fprintf(stderr, "%s %s: not built yet\n", service, operation);
  km_loginfo(service, "%s %s: not built yet", service, operation);
  g_reached = true;
  return 1;
}

bool not_built_reached() { return g_reached; }

void not_built_reset() { g_reached = false; }

#define NB_START(s) \
  void start_##s() { not_built(#s, "start"); }
#define NB_STOP(s) \
  void stop_##s() { not_built(#s, "stop"); }
#define NB_RESTART(s) \
  void restart_##s() { not_built(#s, "restart"); }
#define NB_MAIN(s) \
  int s##_main(int, char**) { return not_built(#s, "main"); }
// --- vpn/: VPN clients and servers, subscriber servers, portals, RADIUS
NB_MAIN(addpppoeconnected)
NB_MAIN(addpppoetime)
NB_START(chilli)
NB_STOP(chilli)
NB_RESTART(chilli)
NB_MAIN(delpppoeconnected)
NB_START(freeradius)
NB_STOP(freeradius)
NB_RESTART(freeradius)
NB_START(gen_radius_cert)
NB_STOP(gen_radius_cert)
NB_START(openvpn)
NB_STOP(openvpn)
NB_START(openvpnserver)
NB_STOP(openvpnserver)
NB_START(openvpnserversys)
NB_STOP(openvpnserversys)
NB_START(openvpnserverwan)
NB_STOP(openvpnserverwan)
NB_STOP(openvpn_wandone)
NB_START(pppoerelay)
NB_STOP(pppoerelay)
NB_START(pppoeserver)
NB_STOP(pppoeserver)
NB_START(pptpd)
NB_STOP(pptpd)
NB_MAIN(pptpd)
NB_START(splashd)
NB_STOP(splashd)
NB_START(wifidog)
NB_STOP(wifidog)

// --- daemons/: remote access, routing, file sharing, logging and monitors, network services, proxy
NB_START(ftpsrv)
NB_STOP(ftpsrv)
NB_RESTART(ftpsrv)
NB_START(httpd)
NB_STOP(httpd)
NB_START(ipvs)
NB_STOP(ipvs)
NB_START(lltd)
NB_STOP(lltd)
NB_START(mactelnetd)
NB_STOP(mactelnetd)
NB_START(nstxd)
NB_STOP(nstxd)
NB_START(olsrd)
NB_STOP(olsrd)
NB_START(privoxy)
NB_STOP(privoxy)
NB_START(quagga_writememory)
NB_START(samba3)
NB_STOP(samba3)
NB_RESTART(samba3)
NB_START(snmp)
NB_STOP(snmp)
NB_RESTART(snmp)
NB_START(sshd)
NB_STOP(sshd)
NB_START(telnetd)
NB_STOP(telnetd)
NB_START(upnpd)
NB_STOP(upnpd)
NB_START(vncrepeater)
NB_STOP(vncrepeater)
NB_START(wol)
NB_STOP(wol)
NB_START(zebra)
NB_STOP(zebra)
