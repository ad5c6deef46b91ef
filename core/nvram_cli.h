#pragma once
// The store's command line: nvram get KEY | set KEY=VALUE | unset KEY | show | commit.
int nvram_cli(int argc, char** argv);
