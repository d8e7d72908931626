// The memory that request bodies may hold, shared by every connection:
// --body-memory for the whole server, --body-memory-per-address for the
// bodies of one client address (client_address.h says which address that
// is). A body is charged as its bytes arrive, in steps of BODY_RESERVE_STEP
// (never beyond the length it announced), and everything it holds is given
// back at once when its request is done or its connection ends. So a client
// that announces a large body and sends it slowly holds what it has sent, not
// what it announced, and a few addresses cannot take every other client's
// room for posts.
#pragma once
#include <mutex>
#include <string>
#include <unordered_map>

#include "host/command_line.h"

// --body-memory in bytes.
unsigned long long body_memory_limit(const HostOptions& options);

// --body-memory-per-address in bytes; by default an eighth of --body-memory,
// but at least one body of the largest size taken (--body-memory when that is
// less); 0 when the option switched the bound off.
unsigned long long body_memory_per_address_limit(const HostOptions& options);

class BodyBudget {
public:
    // What kept a step from being taken.
    enum class Refusal { none, server, address };

    BodyBudget() = default;
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // `per_address` 0: no bound per address. Set before any body is charged.
    void set_limits(unsigned long long total, unsigned long long per_address);

    // Charges `bytes` more to `address` (empty: counted in the total only).
    Refusal take(const std::string& address, unsigned long long bytes);
    void give_back(const std::string& address, unsigned long long bytes);

    unsigned long long held() const;
    unsigned long long held_by(const std::string& address) const;

private:
    mutable std::mutex lock_;
    unsigned long long total_ = 0;
    unsigned long long per_address_ = 0;
    unsigned long long held_ = 0;  // under lock_, as the map
    std::unordered_map<std::string, unsigned long long> by_address_;
};

// One request body's share of the budget, kept by its connection.
struct BodyHold {
    std::string address;  // the client key it is charged to
    unsigned long long bytes = 0;  // charged so far
};

// Charges steps to `hold` until it covers `needed` bytes of body. A step is
// BODY_RESERVE_STEP, or what is left up to `announced` (the body's announced
// length; 0: none, a chunked body) when that is less. On a refusal the steps
// already charged stay with the hold.
BodyBudget::Refusal hold_body_bytes(BodyBudget& budget, BodyHold& hold, unsigned long long needed,
                                    unsigned long long announced);

// Gives back everything `hold` was charged.
void release_body_hold(BodyBudget& budget, BodyHold& hold);
