// The regulatory domain: the two-letter code of a country name as the settings hold it, and
// what is left to do once a domain has been set.
#include <cstring>
#include <string>

#include "core/utils/log.h"
#include "platform/wireless/phy_info.h"
#include "platform/wireless/wifi.h"

namespace {

struct country {
  const char* name;
  const char* iso;
};

// Upper case with underscores, as the settings write them; a few countries go by two names.
constexpr country kCountries[] = {
    {"ALBANIA", "AL"},
    {"ALGERIA", "DZ"},
    {"ANDORRA", "AD"},
    {"ARGENTINA", "AR"},
    {"ARMENIA", "AM"},
    {"AUSTRALIA", "AU"},
    {"AUSTRIA", "AT"},
    {"AZERBAIJAN", "AZ"},
    {"BAHAMAS", "BS"},
    {"BAHRAIN", "BH"},
    {"BANGLADESH", "BD"},
    {"BARBADOS", "BB"},
    {"BELARUS", "BY"},
    {"BELGIUM", "BE"},
    {"BELIZE", "BZ"},
    {"BERMUDA", "BM"},
    {"BOLIVIA", "BO"},
    {"BOSNIA_AND_HERZEGOVINA", "BA"},
    {"BRAZIL", "BR"},
    {"BRUNEI_DARUSSALAM", "BN"},
    {"BULGARIA", "BG"},
    {"CAMBODIA", "KH"},
    {"CANADA", "CA"},
    {"CHILE", "CL"},
    {"CHINA", "CN"},
    {"COLOMBIA", "CO"},
    {"COSTA_RICA", "CR"},
    {"CROATIA", "HR"},
    {"CYPRUS", "CY"},
    {"CZECH_REPUBLIC", "CZ"},
    {"CZECHIA", "CZ"},
    {"DENMARK", "DK"},
    {"DOMINICAN_REPUBLIC", "DO"},
    {"ECUADOR", "EC"},
    {"EGYPT", "EG"},
    {"EL_SALVADOR", "SV"},
    {"ESTONIA", "EE"},
    {"FINLAND", "FI"},
    {"FRANCE", "FR"},
    {"GEORGIA", "GE"},
    {"GERMANY", "DE"},
    {"GREECE", "GR"},
    {"GREENLAND", "GL"},
    {"GUATEMALA", "GT"},
    {"HAITI", "HT"},
    {"HONDURAS", "HN"},
    {"HONG_KONG", "HK"},
    {"HUNGARY", "HU"},
    {"ICELAND", "IS"},
    {"INDIA", "IN"},
    {"INDONESIA", "ID"},
    {"IRAN", "IR"},
    {"IRELAND", "IE"},
    {"ISRAEL", "IL"},
    {"ITALY", "IT"},
    {"JAMAICA", "JM"},
    {"JAPAN", "JP"},
    {"JORDAN", "JO"},
    {"KAZAKHSTAN", "KZ"},
    {"KENYA", "KE"},
    {"KOREA_REPUBLIC", "KR"},
    {"SOUTH_KOREA", "KR"},
    {"KUWAIT", "KW"},
    {"LATVIA", "LV"},
    {"LEBANON", "LB"},
    {"LIECHTENSTEIN", "LI"},
    {"LITHUANIA", "LT"},
    {"LUXEMBOURG", "LU"},
    {"MACAO", "MO"},
    {"MACAU", "MO"},
    {"MALAYSIA", "MY"},
    {"MALTA", "MT"},
    {"MEXICO", "MX"},
    {"MONACO", "MC"},
    {"MONTENEGRO", "ME"},
    {"MOROCCO", "MA"},
    {"NEPAL", "NP"},
    {"NETHERLANDS", "NL"},
    {"NEW_ZEALAND", "NZ"},
    {"NICARAGUA", "NI"},
    {"NIGERIA", "NG"},
    {"NORTH_MACEDONIA", "MK"},
    {"MACEDONIA", "MK"},
    {"NORWAY", "NO"},
    {"OMAN", "OM"},
    {"PAKISTAN", "PK"},
    {"PANAMA", "PA"},
    {"PARAGUAY", "PY"},
    {"PERU", "PE"},
    {"PHILIPPINES", "PH"},
    {"POLAND", "PL"},
    {"PORTUGAL", "PT"},
    {"PUERTO_RICO", "PR"},
    {"QATAR", "QA"},
    {"ROMANIA", "RO"},
    {"RUSSIA", "RU"},
    {"RUSSIAN_FEDERATION", "RU"},
    {"SAUDI_ARABIA", "SA"},
    {"SERBIA", "RS"},
    {"SINGAPORE", "SG"},
    {"SLOVAKIA", "SK"},
    {"SLOVENIA", "SI"},
    {"SOUTH_AFRICA", "ZA"},
    {"SPAIN", "ES"},
    {"SRI_LANKA", "LK"},
    {"SWEDEN", "SE"},
    {"SWITZERLAND", "CH"},
    {"SYRIA", "SY"},
    {"TAIWAN", "TW"},
    {"THAILAND", "TH"},
    {"TRINIDAD_AND_TOBAGO", "TT"},
    {"TUNISIA", "TN"},
    {"TURKEY", "TR"},
    {"UKRAINE", "UA"},
    {"UNITED_ARAB_EMIRATES", "AE"},
    {"UNITED_KINGDOM", "GB"},
    {"UNITED_STATES", "US"},
    {"URUGUAY", "UY"},
    {"UZBEKISTAN", "UZ"},
    {"VENEZUELA", "VE"},
    {"VIET_NAM", "VN"},
    {"VIETNAM", "VN"},
    {"YEMEN", "YE"},
    {"ZIMBABWE", "ZW"},
};

}  // namespace

const char* getIsoName(const char* name) {
  if (name == nullptr) return nullptr;
  for (const country& c : kCountries)
    if (strcmp(c.name, name) == 0) return c.iso;
  return nullptr;
}

// Called once the domain has been set (`iw reg set`). The kernel itself holds every radio's
// transmit power within the new domain's limit for the channel in use, and refuses a power
// above it, so no power is written here. What is left is ours: the channel flags this process
// read under another domain (no-IR, radar, maximum power, bandwidth), or when it cannot be told
// which, are dropped, and the next channel question reads the new ones. The kernel applies the
// domain from its work queue, so it may not be in force yet: the radios are then read under the
// old country's name, and a later question that finds another country in force (a channel list
// for a country, the next call here) reads them again.
// One `iw reg get` per call, nothing else is read here: the radios are read again when next asked,
// once for all of them.
void adjust_regulatory(int radio) {
  km_debug(1, "wifi: radio %d takes the limits of the new regulatory domain", radio);
  wifi::domain_set(wifi::current_country());
}
