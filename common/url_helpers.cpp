// URL and file-name helpers. Texts are bytes; none of these allocates.
#include "common/url_helpers.h"

#include <cstring>

#include "common/text_utils.h"

// ---- file names ----------------------------------------------------------------

// Lead bytes of the double-byte code page (GBK): such a byte and the one after
// it form one character, so the second byte never counts as '\', '/' or '.'.
static int is_gbk_lead_byte(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }

static void copy_part(char* out, size_t out_size, const char* from, size_t length) {
    if (!out || out_size == 0) return;
    copy_bytes_as_text(out, out_size, from, length);
}

void split_file_path(const char* path, char* drive, size_t drive_size, char* dir, size_t dir_size,
                     char* name, size_t name_size, char* ext, size_t ext_size) {
    size_t start = 0;
    if (path[0] && path[1] == ':') start = 2;
    copy_part(drive, drive_size, path, start);

    // One pass, stepping over double-byte characters whole: remember where
    // the last separator ends and where the last dot stands.
    size_t name_start = start;
    size_t last_dot = static_cast<size_t>(-1);
    size_t i = start;
    while (path[i]) {
        unsigned char byte = static_cast<unsigned char>(path[i]);
        if (is_gbk_lead_byte(byte)) {
            i += path[i + 1] ? 2 : 1;
            continue;
        }
        if (byte == '\\' || byte == '/') {
            name_start = i + 1;
        } else if (byte == '.') {
            last_dot = i;
        }
        ++i;
    }
    size_t end = i;
    // A dot before the last separator belongs to a folder, not to the name.
    if (last_dot != static_cast<size_t>(-1) && last_dot < name_start) last_dot = static_cast<size_t>(-1);
    size_t name_end = last_dot == static_cast<size_t>(-1) ? end : last_dot;

    copy_part(dir, dir_size, path + start, name_start - start);
    copy_part(name, name_size, path + name_start, name_end - name_start);
    copy_part(ext, ext_size, path + name_end, end - name_end);
}
