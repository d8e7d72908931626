/*
 * Sends state datagrams to the service manager over the Unix socket named by $NOTIFY_SOCKET. The
 * name is read once and kept in a static, so keep_notify_socket_private can drop the variable from
 * the environment while later sends still reach the socket.
 */
#include "host/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Read once, before the variable is taken out of the environment.
std::string& socket_name() {
    // The lambda runs on the first call only; calls after unsetenv still get this first value.
    static std::string name = [] {
        const char* value = std::getenv("NOTIFY_SOCKET");
        return std::string(value ? value : "");
    }();
    return name;
}

}  // namespace

void keep_notify_socket_private() {
    socket_name();
    unsetenv("NOTIFY_SOCKET");
}

void notify_service(const char* state) {
    const std::string& name = socket_name();
    // An absolute path, or "@name" in the abstract namespace.
    if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, name.data(), name.size());
    // A leading '@' becomes a zero byte for the abstract namespace; the length counts the name's
    // bytes with no terminating zero.
    if (address.sun_path[0] == '@') address.sun_path[0] = 0;
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length) < 0)
        std::perror("quillhost: telling the service manager");
    ::close(fd);
}

void notify_service_reloading() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char state[80];
    // Microseconds: tv_sec 5 and tv_nsec 250000000 give 5250000.
    std::snprintf(state, sizeof state, "RELOADING=1\nMONOTONIC_USEC=%llu",
                  static_cast<unsigned long long>(now.tv_sec) * 1000000ull +
                      static_cast<unsigned long long>(now.tv_nsec) / 1000);
    notify_service(state);
}
