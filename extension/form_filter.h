// Form body filtering: split a form post into name=value fields, decode each
// value, mask the dictionary words in it with the GBK or the UTF-8 scanner,
// and write the body back with every value fully percent-encoded.
//
// Nothing here allocates: the caller sizes the field table and the two areas
// beforehand (see filter_form_fields). Every input byte sequence is valid.
#pragma once
#include <cstdint>

#include "common/word_lists.h"

constexpr int32_t MAX_FORM_FIELDS = 256;  // the handler's own table; larger bodies get a larger one
constexpr int EVIDENCE_LEAD_LIMIT = 100;  // counting stops after 101 lead bytes

// One name=value pair. The pointers point into the body, which must outlive
// the table.
struct FormField {
    const unsigned char* name;
    int32_t name_length;
    const unsigned char* value;  // the byte after the '='
    int32_t value_length;
};

// Number of '=' bytes in the body: no body has more fields than that, so a
// table of this many records always holds all of them.
int32_t count_form_equals(const unsigned char* body, int32_t length);

// A bound on the fields of the body that is never below their number: the
// '=' count, or one more than the '&' count when that is smaller (every field
// but the last ends at its own '&'). Keeps a body of nothing but '=' from
// asking for a table as large as itself.
int32_t form_field_bound(const unsigned char* body, int32_t length);

// Fills `fields` (room for `capacity` records) with the fields of the body
// and sets *longest to the length of the longest raw value. The search for
// '=' crosses '&' (text without '=' joins the next field's name, '&' and
// all); text after the last '&' without '=' belongs to no field. Parsing
// stops when the table is full. Returns the number of fields.
int32_t parse_form_body(const unsigned char* body, int32_t length, FormField* fields,
                        int32_t capacity, int32_t* longest);

// Decodes `length` raw bytes into `out` (room for length + 1): "%hh" gives
// its byte, any other '%' stays, '+' gives a space. Writes a NUL after the
// decoded bytes and returns their number, never more than `length`.
int32_t decode_form_value(const unsigned char* raw, int32_t length, unsigned char* out);

// Encodes `text` up to its first NUL into `out`: a space becomes '+', every
// other byte "%HH" with upper-case digits. Writes a NUL after the output and
// returns the bytes written without it (at most 3 per input byte).
int32_t encode_form_value(const unsigned char* text, unsigned char* out);

// Three-byte UTF-8 lead bytes (0xE0-0xEF) directly followed by a continuation
// byte. Stops at the first byte of 0x80 or more met after 101 leads.
int count_utf8_evidence(const unsigned char* text, int32_t length);

// GBK pairs (lead 0x81-0xFE, second 0x40-0x7E or 0x80-0xFE) whose entry in
// `frequency` (null: none) is set; same lead limit as the UTF-8 count.
int count_gbk_evidence(const unsigned char* text, int32_t length, const uint16_t* frequency);

// 1 when the whole name is one of the reserved names, ASCII case ignored.
int is_skipped_field_name(const unsigned char* name, int32_t length);

// Writes the rebuilt body of `count` fields into `body_area` and its length
// into *body_length; a NUL follows it. Reserved fields are copied raw and are
// always followed by '&'; other fields get their decoded value masked by the
// scanner of its character set (GBK on a tie) and encoded. Returns the highest
// number of words masked in one field.
//
// Sizes the caller guarantees: `decode_area` holds the longest raw value plus
// one byte; `body_area` holds 3 x (length of the body the fields come from)
// plus one byte. `dictionary` and `frequency` may be null (nothing masked,
// no GBK evidence).
int filter_form_fields(const FormField* fields, int32_t count, unsigned char* decode_area,
                       unsigned char* body_area, int32_t* body_length,
                       const FilterDictionary* dictionary, const uint16_t* frequency);
