// Placeholder until the site survey lands.
#include "core/not_built.h"
#include "core/services.h"
#include "wireless/internal.h"

int site_survey_main(int, char**) { return not_built("site_survey", "main"); }
