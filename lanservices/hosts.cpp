// The hosts file of the LAN's name service: localhost, the router's own name and the names of
// the static leases, for dnsmasq to answer from.
#include "lanservices/hosts.h"

#include <cstring>
#include <string>

#include "core/conf.h"
#include "core/nvram.h"
#include "core/settings.h"
#include "lanservices/internal.h"
#include "platform/world/world.h"

namespace {

// Builds the hosts file one entry at a time. rebuild_hosts removes the old file, then calls
// add_host_entry for localhost and the router's name; each call checks its input, reads the file
// back and writes it whole with one line more. The file is the only state between calls, so other
// entries have to be added after a rebuild.
constexpr const char* kTag = "hosts";
constexpr const char* kHosts = "/tmp/hosts";
constexpr size_t kNameMax = 99;

// Compares whole words, case included: "kelmor" does not match "kelmor.lan".
bool has_word(const std::string& text, const std::string& word) {
  size_t at = 0;
  while (at < text.size()) {
    size_t start = text.find_first_not_of(" \t\r\n", at);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(" \t\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, word) == 0) return true;
    at = end;
  }
  return false;
}

}  // namespace

void add_host_entry(const char* name, const char* address, bool with_domain) {
  if (name == nullptr || address == nullptr || *name == '\0' || *address == '\0') return;
  if (strlen(name) > kNameMax || !is_domain_name(name)) {
    setting_refused(kTag, "hosts", name, "no host name");
    return;
  }
  if (!is_address(address)) {
    setting_refused(kTag, "hosts", address, "no address");
    return;
  }
  std::string entry = name;
  if (with_domain && entry != "localhost") {
    const char* domain = nvram_safe_get("lan_domain");
    if (*domain != '\0') {
      if (is_domain_name(domain))
        entry = entry + "." + domain;
      else
        setting_refused(kTag, "lan_domain", domain, "no domain name");
    }
  }
  // A DNS name has at most 253 characters in text form; the check comes after the domain is joined
  // on.
  if (entry.size() > 253) return;
  std::string text;
  world::get().read_file(kHosts, text);
  if (has_word(text, entry)) return;
  // The whole file again, so that a reader never sees half a line.
  conf_file hosts(kTag);
  hosts.text(text);
  if (!text.empty() && text.back() != '\n') hosts.text("\n");
  hosts.value("hosts", std::string(address) + "\t", entry);
  hosts.write(kHosts);
}

void rebuild_hosts() {
  world::get().remove(kHosts);
  add_host_entry("localhost", "127.0.0.1", false);
  std::string name = setting_line(kTag, "wan_hostname");
  // With the factory settings wan_hostname is empty, so the name becomes "kelmor".
  if (name.empty()) name = setting_line(kTag, "router_name");
  if (name.empty()) return;
  std::string lan = setting_ipv4(kTag, "lan_ipaddr");
  add_host_entry(name.c_str(), lan.c_str(), false);
  // With an empty lan_domain this builds the same name again and has_word stops it; with "lan" it
  // adds "kelmor.lan".
  add_host_entry(name.c_str(), lan.c_str(), true);
}
