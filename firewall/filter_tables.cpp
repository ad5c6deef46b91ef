// The data the access restrictions name: the built-in service definitions, the peer-to-peer
// networks the ipp2p match knows, the address blocks of the telemetry services and the nDPI
// risks. Compiled in: they change with the program, never at run time, and a build reads them
// without touching a file. The owner's own definitions come from filter_services.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "core/nvram.h"
#include "core/settings.h"
#include "firewall/internal.h"

namespace fw {

namespace {

// Supplies the service definitions that filter rules refer to by name, and the address blocks
// behind the telemetry names. get_filter_services joins the compiled-in table with the definitions
// parse_filter_services cuts out of the filter_services setting, where marked reads each
// length-prefixed value. telemetry_table is a separate lookup: it turns the name of a telemetry
// service into its block table. The names it compares with are those of the "tel" entries in
// kServices, so a rename has to be made in both places. Nothing here keeps state between calls.
struct service_def {
  const char* name;
  // Tells which kind of entry this is: "tcp", "udp", "both" and "icmp" are protocols, while "dpi",
  // "risk", "p2p" and "tel" mark names that are matched by other means than a port.
  const char* prot;
  // Text rather than a number because it may be a range, "first:last", as in "20:21". Entries that
  // have no port carry "0".
  const char* port;
};

// Services by their well-known ports, protocols the nDPI match names, the risks, the
// peer-to-peer networks and the telemetry services (whose addresses are below).
constexpr service_def kServices[] = {
    {"DNS", "both", "53"},         {"FTP", "tcp", "20:21"},
    {"HTTP", "tcp", "80"},         {"HTTPS", "tcp", "443"},
    {"ICMP", "icmp", "0"},         {"IMAP", "tcp", "143"},
    {"IMAPS", "tcp", "993"},       {"IRC", "tcp", "6660:6669"},
    {"NNTP", "tcp", "119"},        {"NTP", "udp", "123"},
    {"POP3", "tcp", "110"},        {"POP3S", "tcp", "995"},
    {"RDP", "tcp", "3389"},        {"SMTP", "tcp", "25"},
    {"SMTPS", "tcp", "465"},       {"SNMP", "udp", "161:162"},
    {"SSH", "tcp", "22"},          {"Telnet", "tcp", "23"},
    {"TFTP", "udp", "69"},         {"VNC", "tcp", "5900"},
    {"XMPP", "tcp", "5222"},       {"facebook", "dpi", "0"},
    {"instagram", "dpi", "0"},     {"netflix", "dpi", "0"},
    {"skype", "dpi", "0"},         {"tiktok", "dpi", "0"},
    {"twitter", "dpi", "0"},       {"whatsapp", "dpi", "0"},
    {"youtube", "dpi", "0"},       {"tls-self-signed", "risk", "0"},
    {"tls-obsolete", "risk", "0"}, {"tls-weak-cipher", "risk", "0"},
    {"tls-expired", "risk", "0"},  {"binary-download", "risk", "0"},
    {"applejuice", "p2p", "0"},    {"ares", "p2p", "0"},
    {"bearshare", "p2p", "0"},     {"bittorrent", "p2p", "0"},
    {"directconnect", "p2p", "0"}, {"edonkey", "p2p", "0"},
    {"gnutella", "p2p", "0"},      {"kazaa", "p2p", "0"},
    {"mute", "p2p", "0"},          {"soulseek", "p2p", "0"},
    {"waste", "p2p", "0"},         {"winmx", "p2p", "0"},
    {"xdcc", "p2p", "0"},          {"windows-telemetry", "tel", "0"},
    {"ad-telemetry", "tel", "0"},  {"ubnt-telemetry", "tel", "0"},
};

// Endpoints of the operating system vendor's telemetry and error reporting.
constexpr telemetry_block kWindows[] = {
    {2, 22, 61, 43, 32},      {2, 22, 61, 66, 32},      {13, 68, 31, 193, 32},
    {13, 66, 56, 243, 32},    {13, 68, 82, 8, 32},      {13, 70, 180, 171, 32},
    {13, 73, 26, 107, 32},    {13, 78, 130, 220, 32},   {13, 78, 179, 199, 32},
    {13, 78, 180, 90, 32},    {13, 78, 184, 44, 32},    {13, 78, 187, 58, 32},
    {13, 88, 21, 125, 32},    {13, 92, 194, 212, 32},   {20, 44, 86, 43, 32},
    {23, 97, 61, 137, 32},    {23, 99, 49, 121, 32},    {23, 102, 4, 253, 32},
    {23, 102, 21, 4, 32},     {23, 103, 182, 126, 32},  {40, 68, 222, 212, 32},
    {40, 69, 153, 67, 32},    {40, 70, 184, 83, 32},    {40, 77, 228, 47, 32},
    {40, 77, 228, 87, 32},    {40, 77, 228, 92, 32},    {40, 77, 232, 101, 32},
    {40, 78, 128, 150, 32},   {40, 79, 85, 125, 32},    {40, 88, 32, 150, 32},
    {40, 112, 209, 200, 32},  {40, 115, 3, 210, 32},    {40, 115, 119, 185, 32},
    {40, 117, 144, 240, 32},  {40, 117, 151, 29, 32},   {40, 127, 142, 76, 32},
    {51, 143, 111, 7, 32},    {51, 143, 111, 81, 32},   {52, 114, 6, 46, 32},
    {52, 114, 88, 28, 32},    {52, 114, 128, 10, 32},   {52, 164, 241, 205, 32},
    {52, 169, 189, 83, 32},   {52, 174, 22, 246, 32},   {52, 178, 147, 240, 32},
    {52, 178, 151, 212, 32},  {52, 183, 114, 173, 32},  {64, 4, 54, 22, 32},
    {64, 4, 54, 254, 32},     {65, 52, 100, 7, 32},     {65, 52, 100, 9, 32},
    {65, 52, 100, 11, 32},    {65, 52, 100, 91, 32},    {65, 52, 100, 92, 32},
    {65, 52, 100, 93, 32},    {65, 52, 100, 94, 32},    {65, 52, 161, 64, 32},
    {65, 55, 29, 238, 32},    {65, 55, 44, 51, 32},     {65, 55, 44, 54, 32},
    {65, 55, 44, 108, 32},    {65, 55, 44, 109, 32},    {65, 55, 83, 120, 32},
    {65, 55, 113, 11, 32},    {65, 55, 113, 12, 32},    {65, 55, 113, 13, 32},
    {65, 55, 176, 90, 32},    {65, 55, 252, 43, 32},    {65, 55, 252, 63, 32},
    {65, 55, 252, 70, 32},    {65, 55, 252, 71, 32},    {65, 55, 252, 72, 32},
    {65, 55, 252, 93, 32},    {65, 55, 252, 190, 32},   {65, 55, 252, 202, 32},
    {66, 119, 147, 131, 32},  {104, 41, 207, 73, 32},   {104, 43, 137, 66, 32},
    {104, 43, 139, 21, 32},   {104, 43, 140, 223, 32},  {104, 43, 228, 53, 32},
    {104, 43, 228, 202, 32},  {104, 43, 237, 169, 32},  {104, 45, 11, 195, 32},
    {104, 45, 214, 112, 32},  {104, 46, 1, 211, 32},    {104, 46, 38, 64, 32},
    {104, 210, 4, 77, 32},    {104, 210, 40, 87, 32},   {104, 210, 212, 243, 32},
    {104, 214, 35, 244, 32},  {111, 221, 29, 177, 32},  {111, 221, 29, 253, 32},
    {131, 253, 40, 37, 32},   {134, 170, 30, 202, 32},  {134, 170, 115, 60, 32},
    {134, 170, 165, 248, 32}, {134, 170, 185, 70, 32},  {134, 170, 188, 221, 32},
    {137, 116, 81, 24, 32},   {137, 117, 235, 16, 32},  {157, 55, 129, 21, 32},
    {157, 55, 133, 204, 32},  {157, 56, 91, 77, 32},    {157, 56, 106, 184, 32},
    {157, 56, 106, 185, 32},  {157, 56, 106, 189, 32},  {168, 61, 24, 141, 32},
    {168, 61, 146, 25, 32},   {168, 61, 149, 17, 32},   {168, 61, 172, 71, 32},
    {168, 62, 187, 13, 32},   {168, 63, 100, 61, 32},   {168, 63, 108, 233, 32},
    {191, 236, 155, 80, 32},  {191, 237, 218, 239, 32}, {191, 239, 50, 18, 32},
    {191, 239, 50, 77, 32},   {191, 239, 52, 100, 32},  {191, 239, 54, 52, 32},
    {207, 46, 7, 252, 32},    {207, 46, 101, 29, 32},   {207, 46, 114, 58, 32},
    {207, 46, 223, 94, 32},   {207, 68, 166, 254, 32},  {212, 30, 134, 204, 32},
    {212, 30, 134, 205, 32},
};
// The advertising and the network-equipment vendor's endpoints are cloud addresses that move:
// they are blocked by name in the DNS server (dnsmasq_ms_telemetry, dnsmasq_ubnt_telemetry),
// and the address tables hold nothing that would go stale.

// One marked value: "<marker><3-digit length>:<value>"; false when it is missing or malformed.
bool marked(std::string_view def, std::string_view marker, std::string* out) {
  // The search starts at the front of the definition for each marker, so the values may stand in
  // any order.
  size_t at = def.find(marker);
  if (at == std::string_view::npos) return false;
  std::string_view rest = def.substr(at + marker.size());
  long long len;
  // The order of these tests matters: the size is checked before rest[3] is read, and len has a
  // value only once parse_number has succeeded. For "$PORT:005:20:21" rest is "005:20:21", len is
  // 5 and the 9 characters needed are just there, giving "20:21". The length alone ends the value,
  // so a ":" inside it does no harm. A length of 000 is well formed and gives an empty value. On
  // failure out is left untouched.
  if (rest.size() < 4 || rest[3] != ':' || !parse_number(rest.substr(0, 3), 0, 999, &len) ||
      rest.size() < 4 + static_cast<size_t>(len))
    return false;
  *out = std::string(rest.substr(4, static_cast<size_t>(len)));
  return true;
}

}  // namespace

// Cuts the text at each separator and reads three values from every piece. The result owns its
// strings, so the text need not outlive the call. Entries keep the order of the text, and
// duplicates are kept too.
std::vector<filter_service> parse_filter_services(std::string_view text) {
  std::vector<filter_service> out;
  constexpr std::string_view sep = "<&nbsp;>";
  while (!text.empty()) {
    size_t at = text.find(sep);
    // Without a further separator at is npos, and substr then takes all that remains; the next
    // line empties text in that case, which ends the loop after this last piece.
    std::string_view def = text.substr(0, at);
    text = at == std::string_view::npos ? std::string_view() : text.substr(at + sep.size());
    // Empty pieces come from a separator at the front or from two in a row; they are passed over
    // without a log line.
    if (def.empty()) continue;
    filter_service s;
    // All three markers must be present, but only the name must be non-empty. A refused definition
    // is logged and dropped as a whole, and the ones after it are still read.
    if (marked(def, "$NAME:", &s.name) && marked(def, "$PROT:", &s.prot) &&
        marked(def, "$PORT:", &s.port) && !s.name.empty())
      out.push_back(std::move(s));
    else
      setting_refused(kTag, "filter_services", def, "no service definition");
  }
  return out;
}

// Builds a new list on each call, so a changed setting shows at the next one. The built-in
// services come first and names are not compared: an owner's entry with a built-in name stands as
// a second entry behind it.
std::vector<filter_service> get_filter_services() {
  std::vector<filter_service> out;
  for (const service_def& d : kServices) out.push_back({d.name, d.prot, d.port});
  for (filter_service& s : parse_filter_services(nvram_safe_get("filter_services")))
    out.push_back(std::move(s));
  return out;
}

// The result says whether the name is a telemetry service, not whether there are addresses: a
// caller must look at count as well. The table handed out is static data, valid for the whole run
// and not to be freed.
bool telemetry_table(std::string_view name, const telemetry_block** table, size_t* count) {
  *table = nullptr;
  *count = 0;
  if (name == "windows-telemetry") {
    *table = kWindows;
    *count = sizeof kWindows / sizeof kWindows[0];
    return true;
  }
  // These two names are known but have no address blocks, so the result is true with a null table
  // and a count of 0. Any other name gives false with the same empty outputs.
  return name == "ad-telemetry" || name == "ubnt-telemetry";
}

}  // namespace fw
