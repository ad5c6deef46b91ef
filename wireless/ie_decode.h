// The site survey's record of one network and the decoding of what a network announces: its
// information elements (from a beacon or a probe answer, so from any transmitter in range), and
// the legacy driver's scan-result buffer. Pure functions over bytes: every length read from the
// air is checked against the bytes that are there before it is used, and every text field of
// the record stays within its size and NUL-terminated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// One network. The survey file holds 256 of these in the fixed layout of pack_record.
struct survey_record {
  char ssid[33];       // the network name as received (a mesh network's mesh id), NUL-terminated
  char bssid[18];      // "%02x:%02x:%02x:%02x:%02x:%02x"
  uint16_t channel;    // low byte the channel number, high byte the width flags below
  uint16_t frequency;  // MHz; 0 marks an unused record
  int16_t signal;      // dBm
  int16_t noise;       // dBm
  uint16_t beacon_period;
  uint16_t capability;  // of the beacon
  uint16_t extcap;      // feature flags below
  char words[128];      // security and capability words, blank-separated, NUL-terminated
  uint32_t rate_count;  // rate class
  uint8_t dtim_period;
  uint64_t active;     // channel active time, ms
  uint64_t busy;       // channel busy time, ms
  int16_t numsta;      // associated stations; -1 unknown
  char radioname[16];  // the device name the access point announces, NUL-terminated
};

// Width flags, the high byte of the channel word.
constexpr uint16_t kWidthWide = 0x10 << 8;  // an operation or capability wider than 20 MHz
constexpr uint16_t kWidth80 = 0x01 << 8;    // 80 MHz
constexpr uint16_t kWidth160 = 0x02 << 8;   // 160 or 80+80 MHz
constexpr uint16_t kWidthHt40 = 0x20 << 8;  // the HT capabilities announce 40 MHz
// Feature flags.
constexpr uint16_t kFeatureMesh = 0x01;
constexpr uint16_t kFeatureHt = 0x02;
constexpr uint16_t kFeatureVht = 0x04;
constexpr uint16_t kFeatureHt40 = 0x08;  // HT operation with a secondary channel
constexpr uint16_t kFeatureBroadcom = 0x10;
constexpr uint16_t kFeatureMikrotik = 0x20;
constexpr uint16_t kFeatureHe = 0x40;

// --- The survey file -----------------------------------------------------------------------------
constexpr size_t kSurveyRecords = 256;
constexpr size_t kSurveyRecordSize = 248;
constexpr size_t kSurveyFileSize = kSurveyRecords * kSurveyRecordSize;

// The record in the file's layout: text fields and padding as they are, every number in this
// machine's byte order at its fixed offset (name 0, BSSID 33, channel 52, frequency 54, signal
// 56, noise 58, beacon 60, capability 62, features 64, words 66, rate 196, DTIM 200, active 208,
// busy 216, stations 224, device name 226); padding is zero.
void pack_record(const survey_record& r, unsigned char out[kSurveyRecordSize]);
// The other way; text fields come back NUL-terminated whatever the file held.
void unpack_record(const unsigned char in[kSurveyRecordSize], survey_record& r);

// --- Decoding ------------------------------------------------------------------------------------
// Decodes a network's information elements into the record: name (or mesh id), channel word and
// width flags, feature flags, words, DTIM period, station count and device name, and the rate
// class, which it sets. Elements of an unknown id, outside their length range, or too short for
// what is read from them are passed over; an element longer than what is left ends the walk.
void decode_ies(const unsigned char* ies, size_t len, survey_record& r);

// The legacy driver's scan results: entries of a fixed 64-byte part (its own length first, in
// this machine's byte order) followed by the name and the elements. Fills at most max records
// and returns how many; the channel number is left for the caller to set from the frequency. A
// length below the fixed part or past the buffer ends the walk; the name and the elements are
// bounded by their entry, the name cut to 32 bytes.
size_t decode_legacy_results(const unsigned char* buf, size_t len, survey_record* out, size_t max);

// Appends a word to a blank-separated text of size bytes, once: a word that is there already, or
// that does not fit whole, is left out.
void add_word(char* text, size_t size, std::string_view word);

// A channel's quality: the share of its active time it was not busy, in percent; 100 when there
// is no active time, 0 when the busy time is as long or longer.
unsigned long long survey_quality(uint64_t active, uint64_t busy);
