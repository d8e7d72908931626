#include "filter/advertisement.h"

void load_ad_text(FilterConfig* config, const char*) { config->ad_text_length = -1; }
