/*
 * Reads up to cap bytes in one fread and NUL-terminates them; a negative cap reads nothing and
 * leaves an empty text.
 */
#include "common/file_read.h"

#include <cstdio>

#include "platform/platform.h"

void read_whole_file(const char* path, char* buffer, int cap, int* count) {
    FILE* file = platform_fopen(path, "rb");
    if (!file) {
        *count = -1;
        return;
    }
    if (cap < 0) cap = 0;
    size_t read = fread(buffer, 1, static_cast<size_t>(cap), file);
    buffer[read] = 0;
    *count = static_cast<int>(read);
    fclose(file);
}
