// Small tools for shell scripts: address arithmetic, WAN and bridge queries, a GPIO tool, the
// packet-mark lookup, and a deliberate crash to show what the crash reporter says.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/services.h"
#include "core/settings.h"
#include "core/utils.h"
#include "lan/bridges.h"
#include "platform/world/world.h"
#include "wan/wan.h"

namespace {

const char kIpfmtUsage[] =
    "ipfmt <print option> <addr> <netmask>\n"
    "ipfmt <print option> <addr/cidr>\n"
    "\n"
    "print options:\n"
    "        b  : broadcast\n"
    "        n  : network\n"
    "        c  : cidr\n"
    "        N  : netmask\n"
    "\n";

void put_addr(uint32_t host_order) {
  in_addr a;
  a.s_addr = htonl(host_order);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof text);
  puts(text);
}

// How long gpio poll waits between reads: short enough for a button press, long enough that
// the loop costs no measurable CPU.
constexpr unsigned kGpioPollMs = 100;

}  // namespace

int ipfmt_main(int argc, char** argv) {
  if (argc < 3) {
    puts(kIpfmtUsage);
    return 0;
  }
  in_addr addr, mask;
  if (argc == 3) {
    if (inet_cidr_to_addr(argv[2], &addr, &mask) != 0) {
      fputs("invalid cidr string\n", stderr);
      return 1;
    }
  } else {
    if (inet_pton(AF_INET, argv[2], &addr) != 1) {
      fputs("invalid address\n", stderr);
      return 1;
    }
    if (getmask(argv[3]) < 0 || inet_pton(AF_INET, argv[3], &mask) != 1) {
      fputs("invalid netmask\n", stderr);
      return 1;
    }
  }
  uint32_t a = ntohl(addr.s_addr), m = ntohl(mask.s_addr);
  switch (argv[1][0]) {
    case 'b':
      put_addr((a & m) | ~m);
      break;
    case 'n':
      put_addr(a & m);
      break;
    case 'N':
      put_addr(m);
      break;
    case 'c': {
      char cidr[INET_ADDRSTRLEN + 4];
      inet_addr_to_cidr(addr, mask, cidr, sizeof cidr);
      puts(cidr);
      break;
    }
    default:
      fprintf(stderr, "invalid option\n%s", kIpfmtUsage);
      break;
  }
  return 0;
}

int get_wanface_main(int, char**) {
  char face[16];
  fputs(safe_get_wan_face(face), stdout);
  return 0;
}

int get_wanip_main(int, char**) {
  fputs(get_wan_ipaddr(), stdout);
  return 0;
}

int get_nfmark_main(int argc, char** argv) {
  if (argc < 3) {
    fputs(
        "usage: get_nfmark <service> <mark>\n\n\tservices: FORWARD\n\t\t  HOTSPOT\n\t\t  QOS\n\n"
        "\teg: get_nfmark QOS 10\n",
        stderr);
    return 1;
  }
  char mark[32];
  // A mark the service cannot hold would match or clear another service's bits: refuse it.
  // Scripts take the status for "the tool ran"; the message says what went wrong.
  if (get_NFServiceMark(mark, sizeof mark, argv[1], atol(argv[2])) == nullptr) {
    fprintf(stderr, "get_nfmark: no mark %s for service %s\n", argv[2], argv[1]);
    return 0;
  }
  printf("%s\n", mark);
  return 0;
}

int getbridge_main(int argc, char** argv) {
  if (argc < 2) {
    fputs("syntax: getbridge [ifname]\n", stderr);
    return -1;
  }
  printf("%s\n", getBridge(argv[1]).c_str());
  return 0;
}

int getmask_main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "%s <netmask>\n", argv[0]);
    return 1;
  }
  int len = getmask(argv[1]);
  // Printing a number for a text that is no netmask would hand a script a wrong prefix; the
  // status stays that of a tool that ran, as scripts expect.
  if (len < 0) {
    fputs("invalid netmask\n", stderr);
    return 0;
  }
  printf("%d", len);
  return 0;
}

int getipmask_main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "%s <ifname>\n", argv[0]);
    return 1;
  }
  char buf[64];
  fputs(get_ipfrominterface(argv[1], buf, sizeof buf), stdout);
  return 0;
}

int gpio_main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "%s <poll | enable | disable> <pin>\n", argv[0]);
    return 1;
  }
  const char* cmd = argv[1];
  // A pin number is a plain decimal: "7x" or "-1" must not quietly become another pin. Only
  // the usage fails the status; scripts take anything else for "the tool ran".
  long long n;
  if (!parse_number(argv[2], 0, 99999, &n)) {
    fprintf(stderr, "%s: invalid pin %s\n", argv[0], argv[2]);
    return 0;
  }
  const int pin = static_cast<int>(n);
  if (strcmp(cmd, "poll") == 0) {
    world::World& w = world::get();
    int last = -1;
    // Runs until it is killed; a pin that can no longer be read ends it rather than leaving a
    // loop that reports nothing.
    for (;;) {
      int v = get_gpio(pin);
      if (v < 0) {
        fprintf(stderr, "%s: cannot read pin %d\n", argv[0], pin);
        return 0;
      }
      if (v != last) {
        printf("%02X\n", static_cast<unsigned>(v));
        fflush(stdout);
        last = v;
      }
      w.sleep_ms(kGpioPollMs);
    }
  }
  if (strcmp(cmd, "init") == 0) {
    get_gpio(pin);
  } else if (strcmp(cmd, "enable") == 0) {
    set_gpio(pin, 1);
  } else if (strcmp(cmd, "disable") == 0) {
    set_gpio(pin, 0);
  }
  return 0;
}

void start_crashtest() {
  km_loginfo("crashtest", "provoking a fault to exercise the crash reporter");
  // Through a volatile pointer the compiler cannot see the null and must emit the store: a
  // real invalid access, not a trap the optimizer put in its place.
  int* volatile target = nullptr;
  *target = 1;
  // Should a board map page 0, the report still comes.
  raise(SIGSEGV);
}
