// The form body pipeline over arbitrary bodies: parse, filter with the
// sample dictionary, then parse the rebuilt body again. Every field must come
// back with its raw name, and its value must decode to the field's decoded
// value, cut at a NUL, with only '*' where a word was masked;
// reserved fields come back byte for byte. The areas are exact-size heap
// blocks of the sizes the handler gives them.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/word_lists.h"
#include "extension/form_filter.h"
#include "fuzz/fuzz_support.h"

using fuzz::require;

static FilterDictionary* dictionary;
static std::vector<uint16_t> frequency(65536);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silence_stdout();
    std::string plain;
    for (const std::string& word : fuzz::sample_dictionary_words()) plain += word + '\0';
    dictionary = load_dictionary(reinterpret_cast<const unsigned char*>(plain.data()),
                                 static_cast<int>(plain.size()));
    require(dictionary != nullptr, "dictionary built");
    // A few common GBK pairs, so that the GBK count sees evidence.
    const unsigned char common[] = {0xD6, 0xD0, 0xCE, 0xC4, 0xB2, 0xE2, 0xCA, 0xD4, 0xD7, 0xD6};
    for (size_t i = 0; i + 1 < sizeof common; i += 2) frequency[common[i] | common[i + 1] << 8] = 1;
    return 0;
}

static std::string decoded(const FormField& field) {
    std::vector<unsigned char> out(field.value_length + 1);
    int32_t length = decode_form_value(field.value, field.value_length, out.data());
    require(length >= 0 && length <= field.value_length && out[length] == 0, "decoded length");
    return std::string(reinterpret_cast<const char*>(out.data()), length);
}

static std::string name_of(const FormField& field) {
    return std::string(reinterpret_cast<const char*>(field.name), field.name_length);
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    int32_t length = static_cast<int32_t>(size);
    std::unique_ptr<unsigned char[]> body(new unsigned char[size ? size : 1]);
    memcpy(body.get(), data, size);

    int32_t capacity = count_form_equals(body.get(), length);
    std::vector<FormField> fields(capacity ? capacity : 1);
    int32_t longest = 0;
    int32_t count = parse_form_body(body.get(), length, fields.data(), capacity, &longest);
    require(count >= 0 && count <= capacity, "field count within the table");

    std::unique_ptr<unsigned char[]> decode_area(new unsigned char[longest + 1]);
    size_t area = 3 * size + 1;
    std::unique_ptr<unsigned char[]> body_area(new unsigned char[area]);
    int32_t rebuilt_length = -1;
    int highest = filter_form_fields(fields.data(), count, decode_area.get(), body_area.get(),
                                     &rebuilt_length, dictionary, frequency.data());
    require(highest >= 0, "hit count");
    require(rebuilt_length >= 0 && static_cast<size_t>(rebuilt_length) < area, "rebuilt body fits");
    require(body_area[rebuilt_length] == 0, "rebuilt body terminated");

    int32_t again_capacity = count_form_equals(body_area.get(), rebuilt_length);
    std::vector<FormField> again(again_capacity ? again_capacity : 1);
    int32_t again_longest = 0;
    int32_t again_count = parse_form_body(body_area.get(), rebuilt_length, again.data(),
                                          again_capacity, &again_longest);
    require(again_count == count, "the rebuilt body has the same fields");

    for (int32_t i = 0; i < count; i++) {
        require(name_of(again[i]) == name_of(fields[i]), "names are copied raw");
        if (is_skipped_field_name(fields[i].name, fields[i].name_length)) {
            require(again[i].value_length == fields[i].value_length &&
                        !memcmp(again[i].value, fields[i].value, fields[i].value_length),
                    "reserved fields are copied byte for byte");
            continue;
        }
        // Encoding ends at the first NUL of the masked value; a NUL inside a
        // masked word has become '*' by then, so the cut can come later
        // than the first NUL of the decoded value, but always at a NUL of it.
        std::string before = decoded(fields[i]);
        std::string after = decoded(again[i]);
        require(after.size() <= before.size(), "a value never grows");
        require(after.size() == before.size() || before[after.size()] == 0, "a value is cut only at a NUL");
        for (size_t j = 0; j < after.size(); j++)
            require(after[j] == before[j] || after[j] == '*', "a value changes only to '*'");
    }
    return 0;
}
