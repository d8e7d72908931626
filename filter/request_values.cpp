#include "filter/request_values.h"

#include "platform/platform.h"

namespace {

// The system's code for "the data area passed is too small".
constexpr uint32_t INSUFFICIENT_BUFFER_ERROR = 122;

// Interprets a FALSE answer: the host either reports the size it needed,
// larger than ours, or sets the last-error code; anything else is missing.
int failed_read_state(DWORD given, DWORD reported) {
    if (reported > given) return VALUE_TOO_LONG;
    if (platform_get_last_error() == INSUFFICIENT_BUFFER_ERROR) return VALUE_TOO_LONG;
    return VALUE_MISSING;
}

}  // namespace

int read_header(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers, const char* name,
                char* buffer, DWORD size) {
    buffer[0] = 0;
    DWORD reported = size;
    platform_set_last_error(0);
    if (headers->GetHeader(pfc, const_cast<char*>(name), buffer, &reported)) {
        buffer[size - 1] = 0;
        return VALUE_READ;
    }
    buffer[0] = 0;
    return failed_read_state(size, reported);
}

int read_declared_length(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers,
                         char* buffer, DWORD size) {
    char coding[TRANSFER_ENCODING_SIZE];
    int coding_state = read_header(pfc, headers, "Transfer-Encoding:", coding, sizeof coding);
    if (header_present(coding, coding_state)) {
        buffer[0] = 0;
        return LENGTH_NOT_DECLARED;
    }
    return read_header(pfc, headers, "Content-Length:", buffer, size);
}

int read_server_variable(HTTP_FILTER_CONTEXT* pfc, const char* name, char* buffer, DWORD size) {
    buffer[0] = 0;
    DWORD reported = size;
    platform_set_last_error(0);
    if (pfc->GetServerVariable(pfc, const_cast<char*>(name), buffer, &reported)) {
        buffer[size - 1] = 0;
        return VALUE_READ;
    }
    buffer[0] = 0;
    return failed_read_state(size, reported);
}

int header_present(const char* value, int read_state) {
    if (read_state == VALUE_TOO_LONG) return 1;
    return value[0] != 0;
}
