#include "host/body_pump.h"

#include <boost/asio/post.hpp>
#include <exception>

#include "host/worker_pool.h"

namespace asio = boost::asio;

PumpStep pump_block(Exchange& exchange, PendingBody& body) {
    if (body.blocks.complete()) return PumpStep::done;
    long n = body.read(body.blocks.space(), SEND_BLOCK_SIZE);
    if (n < 0) {
        exchange.ends_connection = true;
        return PumpStep::failed;
    }
    if (n == 0) return body.blocks.finish(exchange) ? PumpStep::done : PumpStep::failed;
    if (!body.blocks.send(exchange, static_cast<size_t>(n))) return PumpStep::failed;
    return body.blocks.complete() ? PumpStep::done : PumpStep::more;
}

BodyPump::BodyPump(asio::io_context& loop, WorkerPool* pool, std::string owner, const Exchange& exchange,
                   PendingBody body, Client client)
    : loop_(loop),
      pool_(pool),
      owner_(std::move(owner)),
      exchange_(exchange),
      body_(std::move(body)),
      client_(std::move(client)) {}

void BodyPump::resume() {
    if (done_ || running_) return;
    if (cancelled_) return finish();
    if (!pool_) {
        // On the loop: a few blocks, until enough waits for the client.
        PumpStep step = PumpStep::more;
        try {
            while (step == PumpStep::more && client_.waiting() <= PUMP_OUTPUT_LIMIT)
                step = pump_block(exchange_, body_);
        } catch (const std::exception&) {
            step = PumpStep::failed;  // out of memory: this answer ends here
        }
        if (step != PumpStep::more) return on_block(step);
        return client_.flush();
    }
    if (client_.waiting() > PUMP_OUTPUT_LIMIT) return;  // on when the client has taken it
    running_ = true;
    auto self = shared_from_this();
    bool taken = pool_->submit(
        [self] {
            PumpStep step = PumpStep::failed;
            try {
                step = pump_block(self->exchange_, self->body_);
            } catch (const std::exception&) {
                self->exchange_.ends_connection = true;
            }
            asio::post(self->loop_, [self, step] { self->on_block(step); });
        },
        owner_, true);
    if (!taken) {
        // The pool is stopping.
        running_ = false;
        exchange_.ends_connection = true;
        finish();
    }
}

void BodyPump::on_block(PumpStep step) {
    running_ = false;
    if (step == PumpStep::failed) exchange_.ends_connection = true;
    if (cancelled_ || step != PumpStep::more) return finish();
    client_.flush();
    resume();
}

void BodyPump::cancel() {
    if (cancelled_ || done_) return;
    cancelled_ = true;
    exchange_.ends_connection = true;
    if (running_) return;  // reported when the block is over
    // Posted: the connection may be the caller.
    asio::post(loop_, [self = shared_from_this()] { self->finish(); });
}

void BodyPump::finish() {
    if (done_) return;
    done_ = true;
    // What is left of the body (its buffer, the open file) goes now.
    body_ = PendingBody();
    client_.done(exchange_);
}
