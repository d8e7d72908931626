/*
 * Builds the BodyRoute a request keeps, and answers whether the filter's SEND_RAW_DATA stages can
 * reach a body of a given type.
 */
#include "host/body_route.h"

#include "host/host_limits.h"
#include "host/static_site.h"

bool BodyRoute::untouched(std::string_view content_type) const {
    // With no filter, or one not subscribed to SEND_RAW_DATA, no stage can see the body.
    if (!modules || !modules->wants(SF_NOTIFY_SEND_RAW_DATA)) return true;
    static const BlockingRules every_stage;
    return !html_stages_apply(rules ? *rules : every_stage, content_type);
}

BodyRoute choose_body_route(const LoadedModules* modules, const BlockingRules& rules, std::string_view url_path,
                            bool takes_files, const SiteFile* file) {
    BodyRoute route;
    route.modules = modules;
    route.rules = &rules;
    route.controlled_download = may_block(rules, url_path);
    route.takes_files = takes_files;
    route.on_worker = route.controlled_download;
    // direct() reads the fields set above, so they must be set first. The route keeps the address
    // of rules, so rules must outlive it.
    route.pumped = route.controlled_download ||
                   (file && file->size > LOOP_FILE_LIMIT && !route.direct(file->content_type));
    return route;
}
