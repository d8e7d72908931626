#include "filter/refusal.h"

#include <cstdarg>
#include <cstdio>

int refuse(Refusal* refusal, const char* error_page, const char* format, ...) {
    refusal->error_page = error_page ? error_page : "";
    refusal->rewrite_first = 0;
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(refusal->message, sizeof refusal->message, format, arguments);
    va_end(arguments);
    return 1;
}
