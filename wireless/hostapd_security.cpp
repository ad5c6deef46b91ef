// Placeholder until the security sections land.
#include "core/not_built.h"
#include "core/services.h"
#include "wireless/internal.h"

bool write_hostapd_security(conf_file&, const char*, bool) { not_built("wireless", "write_hostapd_security"); return false; }
bool write_section_security(conf_file&, const char*, bool) { not_built("wireless", "write_section_security"); return false; }
void build_cipher_lists(const char*, std::string&, std::string*, bool) { not_built("wireless", "build_cipher_lists"); }
void load_crypto_modules(const char*) { not_built("wireless", "load_crypto_modules"); }
bool akm_has(const char*, const char*) { not_built("wireless", "akm_has"); return false; }
bool wpa_key_ok(const char*, const std::string&, std::string_view) { not_built("wireless", "wpa_key_ok"); return false; }
bool wep_key_ok(const char*, const std::string&, std::string_view) { not_built("wireless", "wep_key_ok"); return false; }
