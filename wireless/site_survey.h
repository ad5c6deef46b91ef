// The site survey's two ways to scan (site_survey.cpp): the `site_survey` main takes the one the
// interface's radio needs. Each writes the survey file "/tmp/site_survey" and prints one line per
// network found to standard error.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "wireless/ie_decode.h"

// The records of the networks the kernel's answers name, each answer an attribute stream: the
// channel survey's (noise and channel times by frequency; 7000 MHz and above have none), then
// the scan's, one record per network with a BSSID, at most max of them; returns how many. An
// answer without BSS attributes, or with attributes that do not parse, is passed over with a
// line on standard error.
size_t survey_from_answers(const std::vector<std::string>& survey,
                           const std::vector<std::string>& scan, survey_record* recs, size_t max);

// A mac80211 radio: a scan, then the kernel's channel survey and scan results over nl80211.
// Returns 0.
int site_survey_mac80211(const char* ifname);
// A radio of the legacy driver: its own scan-result buffer. Returns 0, or -1 when the results
// cannot be read.
int site_survey_legacy(const char* ifname);
