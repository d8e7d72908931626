// Sends a site file's body through the filter a block at a time, as the
// client takes it, so that no thread waits on a client's socket. The
// request's module calls leave the body in a PendingBody (see send_response);
// the pump then makes the next block (read, SEND_RAW_DATA, into the
// connection's output) only while no more than PUMP_OUTPUT_LIMIT bytes wait
// for the client, and goes on when the connection has written them.
//
// A large file that the filter reads is pumped on the event loop. A
// controlled download, where the filter's throttle pauses inside
// SEND_RAW_DATA, has each block made by a job of the worker pool: a worker
// is held for one block and its pause, never while the client is slow to
// read, and the blocks of many downloads take turns on the workers with the
// other requests that need one.
#pragma once
#include "host/host_limits.h"
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "host/exchange.h"
#include "host/response_writer.h"

class WorkerPool;

enum class PumpStep { more, done, failed };

// Sends the next block of `body`: `done` once the announced length has gone
// (or there is nothing more), `failed` when reading, the filter or the client
// ended it (exchange.ends_connection is then set).
PumpStep pump_block(Exchange& exchange, PendingBody& body);

class BodyPump : public std::enable_shared_from_this<BodyPump> {
public:
    // What the pump asks of the connection that serves the client.
    struct Client {
        std::function<size_t()> waiting;  // bytes of the answer not yet written to the client
        std::function<void()> flush;  // write what is queued
        std::function<void(const Exchange&)> done;  // the body is over (whole, failed or cut)
    };

    // `pool` null: blocks are made on `loop`; else each block is a job of
    // `pool` for `owner` (the client's address).
    BodyPump(boost::asio::io_context& loop, WorkerPool* pool, std::string owner, const Exchange& exchange,
             PendingBody body, Client client);

    // Makes blocks while the client has taken what waited. Loop thread only.
    void resume();
    // The client is gone: the pump stops, and reports done once (after a
    // block being made on a worker is over).
    void cancel();

private:
    void on_block(PumpStep step);
    void finish();

    boost::asio::io_context& loop_;
    WorkerPool* pool_;
    std::string owner_;
    Exchange exchange_;
    PendingBody body_;
    Client client_;
    bool running_ = false;  // a worker makes a block
    bool cancelled_ = false;
    bool done_ = false;
};
