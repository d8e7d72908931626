// Settings applied without a restart (SIGHUP, `systemctl reload`).
//
// quillhost checks the modules folder with quillcheck, then starts a new
// quillhost with the same command line and hands it the listening sockets
// (inherited descriptors: connections waiting in a listen queue are not
// lost), the --metrics listener and the https ticket keys. The new process
// loads the modules afresh, as a restart would: system.ini, its lists and
// the certificates are read again. Once it serves, the process that served
// before stops accepting and finishes the requests it holds within --grace;
// its idle keep-alive connections are ended only after their next request
// or at their time-out, so no client sees a connection dropped under it. A
// check that finds an error, or a new process that does not come to serve,
// is reported and changes nothing.
//
// The process started first stays as the supervisor of the one that serves
// (its PID is the service's main PID throughout): it passes SIGHUP, SIGINT
// and SIGTERM on and ends with the serving process's status. A process
// started by a reload dies with it (SIGTERM, so its requests still finish).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// What a process started by a reload was handed, from QUILLHOST_HANDOVER.
struct Handover {
    bool present = false;
    std::vector<int> listeners;  // one per --listen, in command-line order
    int metrics = -1;  // the --metrics listener; -1: none
    int tickets = -1;  // read end of a pipe: TICKET_KEYS_SIZE bytes per https address
    int ready = -1;  // written to, then closed, once this process serves
    pid_t parent = 0;  // the process to pass SIGHUP to
};

// Reads QUILLHOST_HANDOVER and takes it out of the environment. False, after
// a message, when it is there but does not fit the command line
// (`listen_count` addresses, a --metrics address or not) or a descriptor is
// not a listening TCP socket.
bool read_handover(Handover& handover, size_t listen_count, bool metrics);

// Tells the process that started this one that it serves.
void announce_serving(Handover& handover);

class Reloader {
public:
    // `argv`: the command line this process was started with, given to every
    // new one as it is.
    Reloader(char** argv, std::string modules_dir);
    ~Reloader();
    Reloader(const Reloader&) = delete;
    Reloader& operator=(const Reloader&) = delete;

    // What every new process is handed: copies of the listening sockets (one
    // per --listen, in order), of the --metrics listener (-1: none), and the
    // ticket keys of the https addresses in order.
    void keep(const std::vector<int>& listeners, int metrics, std::string ticket_keys);

    // One reload: checks the modules folder, starts a new process and waits
    // until it serves. True: it does, and the process that served before it
    // (one started by an earlier reload) was told to finish. False: the
    // reason was printed and everything stays as it was. A SIGINT or SIGTERM
    // that comes meanwhile ends the wait (the signal stays pending).
    bool replace();

    // For the first process once it has handed its clients over: passes
    // SIGINT and SIGTERM on to the serving process (a second one cuts every
    // grace period short), reloads again on SIGHUP, and returns the serving
    // process's exit status once every process it started has ended.
    // `stop_now`: a stop signal already came.
    int supervise(bool stop_now);

private:
    bool check_settings();
    pid_t start_process(int& ready_read);
    void reap(bool& serving_ended, int& serving_status);

    char** argv_;
    std::string modules_dir_;
    std::string check_program_;  // quillcheck; empty: none was found
    std::vector<int> listeners_;
    int metrics_ = -1;
    std::string ticket_keys_;
    pid_t serving_ = 0;  // started by the last reload that succeeded
    std::vector<pid_t> finishing_;  // told to finish their requests
};
