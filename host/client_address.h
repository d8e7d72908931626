// Who a client is for quillhost's own per-address limits (connections held,
// request body memory): the address the filter counts it under. A peer in
// $trusted_proxy_list is a balancer that carries many clients: its
// connections are not capped as one client's, and the body of a request it
// brings counts against the client its forwarding chain names, as the filter
// reads that chain. IPv6 clients count by their $ipv6_client_prefix when it
// is set, as the filter counts them.
#pragma once
#include <memory>
#include <string>

#include "common/ip_address.h"
#include "module_host/request_state.h"

struct ClientAddressRules {
    AddressList trusted{};  // $trusted_proxy_list
    int ipv6_prefix = 0;    // $ipv6_client_prefix; 0: every IPv6 address by itself
};

// Both settings from `modules_dir`/system.ini, with the filter's reader; a
// file that cannot be read leaves them empty (every peer is a client).
std::unique_ptr<ClientAddressRules> read_client_address_rules(const std::string& modules_dir);

// The key that a connection from `peer` (REMOTE_ADDR as text) counts under,
// or empty for a trusted balancer, which no per-address cap applies to.
std::string connection_client_key(const ClientAddressRules& rules, const std::string& peer);

// The key that a request from `peer` with `headers` counts under: behind a
// trusted peer, the client that X-Forwarded-For (or, without it, Forwarded)
// names; else the peer's own.
std::string request_client_key(const ClientAddressRules& rules, const std::string& peer,
                               const HeaderList& headers);
