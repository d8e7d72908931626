// SQL-injection detection on the query of the request URL.
#pragma once
#include "filter/refusal.h"

// Room for one token of a query. The screening pass hands in queries shorter
// than URL_READ_SIZE, and decoding never lengthens a token, so every token
// is looked up whole.
constexpr int INJECTION_TOKEN_SIZE = 16384;

// 1 when a token of `query` (the text after the URL's first '?') is a word
// of injection_list, else 0. The text before the first '=' and each name
// after a '&' are skipped; values are URL-decoded and cut into tokens at
// '&', '+', a decoded space and every byte of 0x80 or more; an undecodable
// '%' is dropped. The first token found ends the scan.
int detect_injection(const char* query);

// The pass's step for a query already examined (`found` is
// detect_injection's answer): on a hit returns 1 with `refusal` filled (the
// request ended, or rewritten to anti_injection_error_page); else 0.
int refuse_injection(int found, const char* address, const char* url, Refusal* refusal);
