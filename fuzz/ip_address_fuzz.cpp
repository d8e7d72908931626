// Addresses, ranges and forwarding chains from arbitrary bytes: the chain is
// client data, read by every request behind a trusted proxy. Inputs lie in
// exact-size heap buffers without a terminator where the call takes a
// length, so a read past it is an AddressSanitizer report. What is parsed
// must write back in a form that parses to the same address.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/ip_address.h"
#include "fuzz/fuzz_support.h"

using fuzz::require;

namespace {

std::unique_ptr<char[]> exact_copy(const std::string& text) {
    std::unique_ptr<char[]> copy(new char[text.size() ? text.size() : 1]);
    memcpy(copy.get(), text.data(), text.size());
    return copy;
}

std::string written(const IpAddress& address) {
    char text[ADDRESS_TEXT_SIZE];
    int length = format_ip_address(&address, text, sizeof text);
    require(length >= 0 && length < ADDRESS_TEXT_SIZE && text[length] == 0, "an address fits its text");
    return std::string(text, static_cast<size_t>(length));
}

void require_round_trip(const IpAddress& address) {
    std::string text = written(address);
    IpAddress again{};
    require(parse_ip_address(text.data(), text.size(), &again) == 1, "a written address parses");
    require(memcmp(again.bytes, address.bytes, ADDRESS_BYTES) == 0, "and is the same address");
}

const AddressList& trusted() {
    static AddressList list = [] {
        AddressList built{};
        parse_address_list("10.0.0.0/8,fd00::/8,192.0.2.7", &built, nullptr, nullptr);
        return built;
    }();
    return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const int form = input.ConsumeBool() ? CHAIN_FORWARDED : CHAIN_X_FORWARDED_FOR;
    const int32_t prefix = input.ConsumeIntegralInRange<int32_t>(-1, 129);
    const std::string text = input.ConsumeRemainingBytesAsString();
    auto bytes = exact_copy(text);

    IpAddress address{};
    if (parse_ip_address(bytes.get(), text.size(), &address)) {
        require_round_trip(address);
        char key[ADDRESS_TEXT_SIZE];
        int length = client_key_text(&address, prefix, key, sizeof key);
        require(length >= 0 && length < ADDRESS_TEXT_SIZE && key[length] == 0, "a client key fits");
    }

    AddressRange range{};
    if (parse_address_range(bytes.get(), text.size(), &range) == RANGE_OK) {
        IpAddress base{};
        const char* slash = static_cast<const char*>(memchr(bytes.get(), '/', text.size()));
        size_t base_length = slash ? static_cast<size_t>(slash - bytes.get()) : text.size();
        require(parse_ip_address(bytes.get(), base_length, &base) == 1, "a range starts with an address");
        require(address_in_range(&base, &range) == 1, "a range holds its own address");
    }

    IpAddress peer{};
    parse_ip_address("10.0.0.1", 8, &peer);
    IpAddress client{};
    int more = walk_forwarding_chain(bytes.get(), text.size(), form, &trusted(), &peer, &client);
    require(more == 0 || more == 1, "the walk answers yes or no");
    require_round_trip(client);

    AddressList list{};
    parse_address_list(text.c_str(), &list, nullptr, nullptr);
    require(list.count >= 0 && list.count <= ADDRESS_LIST_MAX, "a list holds at most its room");
    return 0;
}
