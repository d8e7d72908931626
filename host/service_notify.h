// Word to the service manager (systemd's notify protocol): ready, reloading,
// a status line. Without $NOTIFY_SOCKET (not started by systemd with
// Type=notify) every call does nothing.
#pragma once

// Sends `state` ("READY=1", "RELOADING=1", "STATUS=...", several joined by
// newlines) to $NOTIFY_SOCKET.
void notify_service(const char* state);

// "RELOADING=1" with the monotonic time systemd asks to come with it.
void notify_service_reloading();

// Processes this one starts must not speak for the service: removes
// $NOTIFY_SOCKET from the environment after reading it.
void keep_notify_socket_private();
