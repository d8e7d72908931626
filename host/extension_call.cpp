#include "host/extension_call.h"

#include <string>

namespace {

class QuillhostExtensionServer final : public ExtensionServer {
public:
    QuillhostExtensionServer(Exchange& exchange, const SiteContext& site, const SiteMapping* mapping)
        : exchange_(exchange), site_(site), mapping_(mapping),
          path_(target_path(exchange.request.target)) {}

    const ConnectionInfo& connection() const override { return *exchange_.filter.connection; }
    RequestState& request() override { return exchange_.request; }
    bool write_client(const char* data, size_t size) override { return send_raw(exchange_, data, size); }
    bool keep_alive() const override { return !exchange_.ends_connection; }

    // The child request runs to its end before this returns, but for an
    // upstream call on the event loop, which is only noted here and made
    // once the extension has returned (as the web server completes a child
    // request asynchronously). While it runs,
    // the server variables ("URL", "REQUEST_METHOD"...) describe the child,
    // as they do on the web server. The child of an unchanged URL maps to the
    // same file: the parent's mapping is reused.
    bool exec_child(std::string method, std::string target, std::string body) override {
        const SiteMapping* known = target_path(target) == path_ ? mapping_ : nullptr;
        RequestState& request = exchange_.request;
        request.target.swap(target);  // the parent's, until the child is done
        request.method.swap(method);
        execute_request(exchange_, site_, request.method, request.target, body, known);
        request.target.swap(target);
        request.method.swap(method);
        return true;
    }

private:
    Exchange& exchange_;
    const SiteContext& site_;
    const SiteMapping* mapping_;
    std::string path_;
};

}  // namespace

void run_extension(Exchange& exchange, const SiteContext& site) {
    // The request's own URL_MAP, before the extension sees it.
    SiteMapping mapped_here;
    const SiteMapping* mapping = nullptr;
    if (!run_url_map(exchange, site, exchange.request.target, mapped_here, mapping)) return;

    QuillhostExtensionServer server(exchange, site, mapping);
    ExtensionOutcome outcome = call_extension(*exchange.filter.modules, server);

    if (outcome.status == HSE_STATUS_PENDING) {
        if (!outcome.child_started && !exchange.bytes_sent) exchange.ends_connection = true;
        return;
    }
    if (outcome.status == HSE_STATUS_ERROR && !exchange.bytes_sent && !outcome.child_started) {
        exchange.ends_connection = true;
        send_error_page(exchange, 500);
        return;
    }
    // The extension wrote its own bytes (or nothing at all): their framing is
    // its business, so the connection ends with them.
    if (outcome.wrote || !outcome.child_started) exchange.ends_connection = true;
}
