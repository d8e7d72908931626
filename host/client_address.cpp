/*
 * Derives the per-address key that a connection or a request body is counted under. It uses the
 * filter's own settings and address helpers, so quillhost counts a client the same way the filter
 * does.
 */
#include "host/client_address.h"

#include "filter/filter_config.h"
#include "host/filter_settings.h"

namespace {

// The text of `address` as a key; IPv6 by its prefix when one is set.
std::string key_of(const ClientAddressRules& rules, const IpAddress& address) {
    char text[ADDRESS_TEXT_SIZE];
    int length = client_key_text(&address, rules.ipv6_prefix, text, sizeof text);
    return std::string(text, static_cast<size_t>(length));
}

}  // namespace

std::unique_ptr<ClientAddressRules> read_client_address_rules(const std::string& modules_dir) {
    auto rules = std::make_unique<ClientAddressRules>();
    const std::unique_ptr<FilterConfig> config = read_filter_settings(modules_dir);
    // When the filter cannot read its settings, there are no trusted peers and no IPv6 prefix.
    if (!config) return rules;
    rules->trusted = config->trusted_proxy_list;
    rules->ipv6_prefix = config->ipv6_client_prefix;
    return rules;
}

std::string connection_client_key(const ClientAddressRules& rules, const std::string& peer) {
    IpAddress address;
    // A peer that does not parse as an IP address is its own key, as text.
    if (!parse_ip_address(peer.data(), peer.size(), &address)) return peer;
    if (address_list_has(&rules.trusted, &address)) return std::string();
    return key_of(rules, address);
}

std::string request_client_key(const ClientAddressRules& rules, const std::string& peer,
                               const HeaderList& headers) {
    IpAddress address;
    if (!parse_ip_address(peer.data(), peer.size(), &address)) return peer;
    if (!address_list_has(&rules.trusted, &address)) return key_of(rules, address);
    // X-Forwarded-For is used when both headers are present.
    int form = CHAIN_X_FORWARDED_FOR;
    std::optional<std::string> chain = header_value(headers, "X-Forwarded-For");
    if (!chain) {
        form = CHAIN_FORWARDED;
        chain = header_value(headers, "Forwarded");
    }
    // client starts as the peer, so with neither header the balancer's own key is used.
    // walk_forwarding_chain may replace it with the client the chain names.
    IpAddress client = address;
    if (chain) walk_forwarding_chain(chain->data(), chain->size(), form, &rules.trusted, &address, &client);
    return key_of(rules, client);
}
