// The lists of port forwards, one-to-one NAT, NAT for static routes, the remote-management
// sources and the UPnP mappings, each read into records; and the address-range blocks. Every
// field that becomes part of a rule is checked here: a word that does not pass is logged and
// left out, and the other words still count. UPnP mappings are written by a daemon on behalf of
// LAN clients, so they are read as hostile input.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/nvram.h"
#include "core/settings.h"
#include "core/utils.h"
#include "firewall/firewall.h"
#include "firewall/internal.h"

namespace fw {

int parse_protocol(std::string_view word) {
  if (word == "tcp") return PROTO_TCP;
  if (word == "udp") return PROTO_UDP;
  if (word == "both") return PROTO_TCP | PROTO_UDP;
  return 0;
}

int parse_port(std::string_view text) {
  long long n;
  return parse_number(text, 1, 65535, &n) ? static_cast<int>(n) : 0;
}

bool read_port_range(const setting_entry& e, port_range* out) {
  if (!e.has(0) || !e.has(1) || !e.has(2) || e.field(0) == "disable") return false;
  out->protos = parse_protocol(e.field(0));
  out->first = parse_port(e.field(1));
  out->last = parse_port(e.field(2));
  if (out->protos == 0 || out->first == 0 || out->last == 0) {
    e.refuse("is no protocol and port range");
    return false;
  }
  if (out->first > out->last) std::swap(out->first, out->last);
  return true;
}

namespace {

bool is_cidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return is_ipv4(text);
  long long bits;
  return is_ipv4(text.substr(0, slash)) && parse_number(text.substr(slash + 1), 0, 32, &bits);
}

}  // namespace

bool is_address_list(std::string_view text) {
  if (text.empty()) return false;
  for (std::string_view item : words(text, ","))
    if (!is_cidr(item)) return false;
  // words() skips empty items: "a,,b" and a trailing comma are no list iptables takes.
  return text.front() != ',' && text.back() != ',' && text.find(",,") == std::string_view::npos;
}

namespace {

// Fields 0 to n-1 are all given; an entry that lacks one is logged and left out.
bool complete(const setting_entry& e, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!e.has(i)) {
      e.refuse("lacks a field");
      return false;
    }
  return true;
}

}  // namespace

std::vector<port_forward> read_forward_spec() {
  std::vector<port_forward> out;
  for (const setting_entry& e : setting_list(kTag, "forward_spec")) {
    if (!complete(e, 6)) continue;
    port_forward f;
    f.enabled = e.field(1) != "off";
    f.protos = parse_protocol(e.field(2));
    f.ext_port = parse_port(e.field(3));
    f.to_addr = e.field(4);
    f.to_port = parse_port(e.field(5));
    f.source = e.field(6);
    if (f.protos == 0) {
      e.refuse("names no protocol (tcp, udp, both)");
    } else if (f.ext_port == 0 || f.to_port == 0) {
      e.refuse("has a port that is no number from 1 to 65535");
    } else if (!is_ipv4(f.to_addr)) {
      e.refuse("forwards to no address");
    } else if (!f.source.empty() && !is_address_list(f.source)) {
      e.refuse("allows a source that is no address");
    } else {
      out.push_back(f);
    }
  }
  return out;
}

std::vector<range_forward> read_forward_port(const std::string& cclass) {
  std::vector<range_forward> out;
  for (const setting_entry& e : setting_list(kTag, "forward_port")) {
    if (!complete(e, 6)) continue;
    range_forward f;
    f.enabled = e.field(1) != "off";
    f.protos = parse_protocol(e.field(2));
    f.first = parse_port(e.field(3));
    f.last = parse_port(e.field(4));
    long long host;
    if (is_ipv4(e.field(5)))
      f.target = e.field(5);
    else if (!cclass.empty() && parse_number(e.field(5), 1, 254, &host))
      f.target = cclass + std::to_string(host);
    if (f.protos == 0) {
      e.refuse("names no protocol (tcp, udp, both)");
      continue;
    }
    if (f.first == 0 || f.last == 0) {
      e.refuse("has a port that is no number from 1 to 65535");
      continue;
    }
    if (f.target.empty()) {
      e.refuse("forwards to no address or host number from 1 to 254");
      continue;
    }
    // iptables refuses a range that runs backwards; the owner meant the ports between.
    if (f.first > f.last) std::swap(f.first, f.last);
    out.push_back(f);
  }
  return out;
}

std::vector<one_to_one> read_forward_ip() {
  std::vector<one_to_one> out;
  for (const setting_entry& e : setting_list(kTag, "forward_ip")) {
    if (!e.has(0) || !e.has(1) || !e.has(2) || !e.has(3)) {
      e.refuse("lacks a field");
      continue;
    }
    if (!is_ipv4(e.field(2)) || !is_ipv4(e.field(3))) {
      e.refuse("holds something that is no address");
      continue;
    }
    out.push_back({e.field(1) != "off", e.field(2), e.field(3)});
  }
  return out;
}

std::vector<nat_route> read_static_route_nat() {
  std::vector<nat_route> out;
  for (const setting_entry& e : setting_list(kTag, "static_route", "><:,")) {
    if (!e.has(0) || !e.has(1) || e.field(5) != "1") continue;
    int bits = getmask(e.field(1).c_str());
    if (!is_ipv4(e.field(0)) || bits < 0) {
      e.refuse("has no network and netmask");
      continue;
    }
    out.push_back({e.field(0), bits});
  }
  return out;
}

remote_sources read_remote_ip() {
  remote_sources r;
  const char* any = nvram_get("remote_ip_any");
  const char* raw = nvram_get("remote_ip");
  std::string value = raw != nullptr && *raw != '\0' ? raw : "0.0.0.0 0";
  if ((any == nullptr || strcmp(any, "1") == 0) || value.rfind("0.0.0.0", 0) == 0) return r;
  r.any = false;
  std::vector<std::string> w;
  for (std::string_view x : words(value)) w.emplace_back(x);
  // The end may be given as the last octet alone: it completes the first address.
  std::string end;
  long long octet;
  if (w.size() == 2 && is_ipv4(w[0])) {
    if (is_ipv4(w[1])) {
      end = w[1];
    } else if (parse_number(w[1], 0, 255, &octet)) {
      end = w[0].substr(0, w[0].rfind('.') + 1) + std::to_string(octet);
    }
  }
  if (end.empty()) {
    // Nobody is let in on a range that cannot be read.
    setting_refused(kTag, "remote_ip", value, "no address range");
    return r;
  }
  in_addr a, b;
  inet_pton(AF_INET, w[0].c_str(), &a);
  inet_pton(AF_INET, end.c_str(), &b);
  if (ntohl(a.s_addr) > ntohl(b.s_addr))
    km_loginfo(kTag, "remote_ip runs backwards (%s to %s): taken from %s to %s", w[0].c_str(),
               end.c_str(), end.c_str(), w[0].c_str());
  r.blocks = range_to_cidr(w[0].c_str(), end.c_str());
  return r;
}

namespace {

// "first" or "first-last"; the first port is the one used.
int parse_port_range(std::string_view text) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return parse_port(text);
  int first = parse_port(text.substr(0, dash));
  int last = parse_port(text.substr(dash + 1));
  return first != 0 && last != 0 ? first : 0;
}

// The text up to the first of seps, and the rest behind it; false when no separator follows.
bool cut(std::string_view& rest, const char* seps, std::string_view* field) {
  size_t at = rest.find_first_of(seps);
  if (at == std::string_view::npos) return false;
  *field = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  return true;
}

}  // namespace

bool parse_upnp_mapping(std::string_view word, upnp_mapping* out) {
  if (word.empty() || word.size() > 1000) return false;
  std::string_view rest = word, ext, addr, internal, proto, state;
  if (!cut(rest, ">", &ext) || !cut(rest, ":", &addr) || !cut(rest, ":,", &internal) ||
      !cut(rest, ":,", &proto))
    return false;
  // The description after the state is not used; the state may end the word.
  if (!cut(rest, ":,", &state)) state = rest;
  upnp_mapping m;
  m.ext_port = parse_port_range(ext);
  m.int_port = parse_port_range(internal);
  m.protos = parse_protocol(proto);
  m.enabled = state != "off";
  if (m.ext_port == 0 || m.int_port == 0 || m.protos == 0 || !is_ipv4(addr)) return false;
  std::string a(addr);
  m.octet = atoi(a.c_str() + a.rfind('.') + 1);
  if (m.octet == 0 || m.octet == 255) return false;
  *out = m;
  return true;
}

}  // namespace fw

std::vector<std::string> range_to_cidr(const char* first, const char* last) {
  std::vector<std::string> out;
  in_addr a, b;
  if (first == nullptr || last == nullptr || inet_pton(AF_INET, first, &a) != 1 ||
      inet_pton(AF_INET, last, &b) != 1)
    return out;
  uint64_t lo = ntohl(a.s_addr), hi = ntohl(b.s_addr);
  if (lo > hi) std::swap(lo, hi);
  // Each step takes the largest block that starts at lo, is aligned to its size and ends
  // within the range: the fewest blocks, in address order.
  while (lo <= hi) {
    int bits = 32;
    while (bits > 0) {
      uint64_t size = uint64_t{1} << (32 - (bits - 1));
      if ((lo & (size - 1)) != 0 || lo + size - 1 > hi) break;
      --bits;
    }
    char buf[24];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u/%d", static_cast<unsigned>(lo >> 24) & 255,
             static_cast<unsigned>(lo >> 16) & 255, static_cast<unsigned>(lo >> 8) & 255,
             static_cast<unsigned>(lo) & 255, bits);
    out.emplace_back(buf);
    lo += uint64_t{1} << (32 - bits);
  }
  return out;
}
