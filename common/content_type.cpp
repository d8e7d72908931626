/*
 * Compares the type's first nine bytes, folded to lower case, against "text/html"; a short or
 * NUL-ended type fails.
 */
#include "common/content_type.h"

int is_html_content_type(const char* type, size_t length) {
    static const char HTML[] = "text/html";
    for (size_t i = 0; i + 1 < sizeof HTML; ++i) {
        if (i >= length || !type[i]) return 0;
        char c = type[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != HTML[i]) return 0;
    }
    return 1;
}
