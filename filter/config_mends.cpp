// Settings that would refuse every client, turned into a rule that is off.
#include "filter/config_mends.h"

#include <cstdio>
#include <cstring>

namespace {

ConfigMend* add_mend(ConfigMends* mends) {
    if (mends->count >= CONFIG_MEND_MAX) return nullptr;
    ConfigMend* mend = &mends->mend[mends->count++];
    memset(mend, 0, sizeof *mend);
    return mend;
}

int list_names_a_method(const SettingList* list) {
    for (int32_t i = 0; i < list->count && i < SETTING_LIST_ENTRIES; ++i) {
        if (list->entry[i][0]) return 1;
    }
    return 0;
}

void mend_page_flood(FilterConfig* config, ConfigMends* mends) {
    if (!config->allow_anti_ddos_cc) return;
    const int bad_count = config->ddos_site_pagecount <= 0;
    const int bad_interval = config->ddos_site_interval <= 0;
    if (!bad_count && !bad_interval) return;
    ConfigMend* mend = add_mend(mends);
    if (mend) {
        int k = 0;
        if (bad_count) mend->keys[k++] = "$ddos_site_pagecount";
        if (bad_interval) mend->keys[k++] = "$ddos_site_interval";
        char what[160];
        if (bad_count && bad_interval) {
            snprintf(what, sizeof what, "$ddos_site_pagecount is %d and $ddos_site_interval is %d",
                     static_cast<int>(config->ddos_site_pagecount), static_cast<int>(config->ddos_site_interval));
        } else {
            snprintf(what, sizeof what, "%s is %d", mend->keys[0],
                     static_cast<int>(bad_count ? config->ddos_site_pagecount : config->ddos_site_interval));
        }
        snprintf(mend->text, sizeof mend->text,
                 "%s (missing, zero or negative; 1 or more is needed) while $allow_anti_ddos_cc is on: "
                 "the page-flood rule is off, the repeat rule stays on",
                 what);
    }
    // Every request opens a new window of count 1, so the count is never
    // above the limit; a client blocked by the repeat rule is still let in
    // again after a pause of $ddos_block_time.
    config->ddos_site_interval = -1;
    config->ddos_site_pagecount = INT32_MAX;
}

void mend_method_list(FilterConfig* config, ConfigMends* mends) {
    const SettingList* list = &config->allow_request_method;
    // An absent key (no entry) is left as it is: a filter without settings
    // refuses every method, as it always has.
    if (list->count == 0 || list_names_a_method(list)) return;
    ConfigMend* mend = add_mend(mends);
    if (mend) {
        mend->keys[0] = "$allow_request_method";
        snprintf(mend->text, sizeof mend->text,
                 "$allow_request_method names no method: the method check is off, every method is allowed");
    }
    config->method_check_off = 1;
}

}  // namespace

int mend_refusing_settings(FilterConfig* config, ConfigMends* mends) {
    memset(mends, 0, sizeof *mends);
    mend_page_flood(config, mends);
    mend_method_list(config, mends);
    return mends->count;
}
