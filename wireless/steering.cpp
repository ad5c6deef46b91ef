// Placeholder until band steering, mesh parameters and the relay land.
#include "core/not_built.h"
#include "core/services.h"
#include "wireless/internal.h"

void start_usteer() { not_built("usteer", "start"); }
void stop_usteer() { not_built("usteer", "stop"); }
int mesh_params_main(int, char**) { return not_built("mesh_params", "main"); }
void start_ses_led_control() { not_built("ses_led_control", "start"); }
void start_stabridge() { not_built("stabridge", "start"); }
void stop_stabridge() { not_built("stabridge", "stop"); }
void start_wland() { not_built("wland", "start"); }
void stop_wland() { not_built("wland", "stop"); }
