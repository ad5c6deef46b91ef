// Placeholder until radio switching and the signal tools land.
#include "core/not_built.h"
#include "core/services.h"
#include "wireless/internal.h"

void start_radio_off() { not_built("radio_off", "start"); }
void stop_radio_off() { not_built("radio_off", "stop"); }
void start_radio_off_0() { not_built("radio_off_0", "start"); }
void stop_radio_off_0() { not_built("radio_off_0", "stop"); }
void start_radio_off_1() { not_built("radio_off_1", "start"); }
void stop_radio_off_1() { not_built("radio_off_1", "stop"); }
void start_radio_off_2() { not_built("radio_off_2", "start"); }
void stop_radio_off_2() { not_built("radio_off_2", "stop"); }
void start_radio_on() { not_built("radio_on", "start"); }
void stop_radio_on() { not_built("radio_on", "stop"); }
void start_radio_on_0() { not_built("radio_on_0", "start"); }
void stop_radio_on_0() { not_built("radio_on_0", "stop"); }
void start_radio_on_1() { not_built("radio_on_1", "start"); }
void stop_radio_on_1() { not_built("radio_on_1", "stop"); }
void start_radio_on_2() { not_built("radio_on_2", "start"); }
void stop_radio_on_2() { not_built("radio_on_2", "stop"); }
void start_radio_timer() { not_built("radio_timer", "start"); }
void stop_radio_timer() { not_built("radio_timer", "stop"); }
int beep_main(int, char**) { return not_built("beep", "main"); }
int ledtracking_main(int, char**) { return not_built("ledtracking", "main"); }
