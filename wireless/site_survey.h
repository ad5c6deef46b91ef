// The site survey's two ways to scan (site_survey.cpp): the `site_survey` main takes the one the
// interface's radio needs. Each writes the survey file "/tmp/site_survey" and prints one line per
// network found to standard error.
#pragma once

// A mac80211 radio: a scan, then the kernel's channel survey and scan results over nl80211.
// Returns 0.
int site_survey_mac80211(const char* ifname);
// A radio of the legacy driver: its own scan-result buffer. Returns 0, or -1 when the results
// cannot be read.
int site_survey_legacy(const char* ifname);
