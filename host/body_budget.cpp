/*
 * Turns the --body-memory options into byte limits and keeps the shared count of body bytes held,
 * both in total and per client key, under one mutex. A connection charges its BodyHold through
 * hold_body_bytes, which calls take one step at a time. It returns the whole hold with
 * release_body_hold, which calls give_back once.
 */
#include "host/body_budget.h"

#include <algorithm>

#include "host/host_limits.h"

namespace {

constexpr unsigned long long MEGABYTE = 1024 * 1024;

}  // namespace

unsigned long long body_memory_limit(const HostOptions& options) {
    return static_cast<unsigned long long>(options.body_memory_mb) * MEGABYTE;
}

unsigned long long body_memory_per_address_limit(const HostOptions& options) {
    const unsigned long long total = body_memory_limit(options);
    // 0 switches the per-address bound off. A positive value is megabytes, but never more than the
    // total. A negative value takes the default: an eighth of the total, raised to
    // options.body_limit, then cut to the total. For example, with 512 MB in all the eighth is 64
    // MB, and a body_limit of 100 MB gives 100 MB.
    if (options.body_memory_per_address_mb == 0) return 0;
    if (options.body_memory_per_address_mb > 0)
        return std::min(total, static_cast<unsigned long long>(options.body_memory_per_address_mb) * MEGABYTE);
    return std::min(total, std::max(total / 8, options.body_limit));
}

void BodyBudget::set_limits(unsigned long long total, unsigned long long per_address) {
    std::lock_guard<std::mutex> hold(lock_);
    total_ = total;
    per_address_ = per_address;
}

BodyBudget::Refusal BodyBudget::take(const std::string& address, unsigned long long bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    // The address's own bound first: it names the cause when both are met.
    const bool bounded = per_address_ != 0 && !address.empty();
    auto found = bounded ? by_address_.find(address) : by_address_.end();
    if (bounded) {
        unsigned long long own = found == by_address_.end() ? 0 : found->second;
        // Subtracting min(own, per_address_) keeps the room from wrapping below zero when an
        // address already holds more than a lowered limit. A refusal returns before anything is
        // charged, in the map or in the total.
        if (bytes > per_address_ - std::min(own, per_address_)) return Refusal::address;
    }
    if (bytes > total_ - std::min(held_, total_)) return Refusal::server;
    // An address gets its map entry only when its first charge succeeds.
    if (bounded && found == by_address_.end())
        by_address_.emplace(address, bytes);
    else if (bounded)
        found->second += bytes;
    held_ += bytes;
    return Refusal::none;
}

void BodyBudget::give_back(const std::string& address, unsigned long long bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    held_ -= std::min(held_, bytes);
    if (per_address_ == 0 || address.empty()) return;
    auto found = by_address_.find(address);
    if (found == by_address_.end()) return;
    // An entry that falls to zero is erased, so only addresses with bytes charged stay in the map.
    if (found->second <= bytes)
        by_address_.erase(found);
    else
        found->second -= bytes;
}

unsigned long long BodyBudget::held() const {
    std::lock_guard<std::mutex> hold(lock_);
    return held_;
}

unsigned long long BodyBudget::held_by(const std::string& address) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = by_address_.find(address);
    return found == by_address_.end() ? 0 : found->second;
}

BodyBudget::Refusal hold_body_bytes(BodyBudget& budget, BodyHold& hold, unsigned long long needed,
                                    unsigned long long announced) {
    while (hold.bytes < needed) {
        unsigned long long step = BODY_RESERVE_STEP;
        // For example, with 10000 bytes announced and 9000 held, this step is at most 1000. Past
        // the announced length, or with none announced, full steps are taken.
        if (announced > hold.bytes) step = std::min(step, announced - hold.bytes);
        BodyBudget::Refusal refusal = budget.take(hold.address, step);
        if (refusal != BodyBudget::Refusal::none) return refusal;
        hold.bytes += step;
    }
    return BodyBudget::Refusal::none;
}

void release_body_hold(BodyBudget& budget, BodyHold& hold) {
    if (hold.bytes) budget.give_back(hold.address, hold.bytes);
    // Zeroing means a second release gives nothing back twice.
    hold.bytes = 0;
}
