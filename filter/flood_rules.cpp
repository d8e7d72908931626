#include "filter/flood_rules.h"

#include "filter/filter_state.h"

int load_cc_url_file(const char*) { return 0; }
void free_cc_url_tables() {}
