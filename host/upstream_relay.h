// The upstream back end of a request served on the event loop. The request's
// module calls leave the upstream call in an UpstreamCall (see
// execute_request); the relay then makes it without blocking: it takes a
// kept-alive connection of the loop's pool or connects, writes the request,
// reads the answer on the loop, and streams the body to the client through
// the filter block by block. While more than RELAY_OUTPUT_LIMIT bytes wait
// for the client, reading from the application pauses until the client has
// taken them, so a slow client holds a bounded amount of memory and slows
// only its own read. Only a controlled download, which the filter may pause,
// calls the upstream from a worker (serve_from_upstream).
#pragma once
#include "host/host_limits.h"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/exchange.h"
#include "host/response_writer.h"

// The idle kept-alive connections of one event loop to the upstream. Used on
// the loop's thread only.
class UpstreamPool {
public:
    // A connection still open at our end and with nothing unread on it.
    std::optional<boost::asio::ip::tcp::socket> take();
    void give(boost::asio::ip::tcp::socket socket);

private:
    std::vector<boost::asio::ip::tcp::socket> idle_;
};

class UpstreamRelay : public std::enable_shared_from_this<UpstreamRelay> {
public:
    // What the relay asks of the connection that serves the client.
    struct Client {
        std::function<size_t()> waiting;  // bytes of the answer not yet written to the client
        std::function<void()> flush;  // write what is queued
        std::function<void(const Exchange&)> done;  // the answer is over (whole, failed or cut)
    };

    UpstreamRelay(boost::asio::io_context& loop, UpstreamPool& pool, const Exchange& exchange,
                  UpstreamCall call, Client client);

    void start();
    // The client has taken what waited: reading goes on when it had paused.
    void resume();
    // The client is gone: the relay stops, and reports done once.
    void cancel();

private:
    using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;
    enum class Step { connecting, writing, head, gathering, body, paused, over };

    void connect();
    void on_connected(boost::system::error_code ec);
    void write_request();
    void on_written(boost::system::error_code ec);
    void read_head();
    void on_head(boost::system::error_code ec);
    void answer();
    void read_gathered();
    void on_gathered(boost::system::error_code ec);
    void stream_gathered();
    void read_body();
    void on_body(boost::system::error_code ec);
    // Pauses when too much waits for the client; else reads on.
    void next_read();
    void fail(bool timed_out);
    void finish();
    void arm(int seconds);
    template <class Handler>
    void guarded(Handler&& handler);

    boost::asio::io_context& loop_;
    UpstreamPool& pool_;
    Exchange exchange_;
    UpstreamCall call_;
    Client client_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::steady_timer timer_;
    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::string request_head_;
    ResponseHead head_;
    ResponseBlocks blocks_;
    std::string gathered_;  // a body of unknown length, see UNKNOWN_LENGTH_GATHER
    size_t block_used_ = 0;  // body bytes in blocks_.space()
    Step step_ = Step::connecting;
    int interim_answers_ = 0;
    bool reused_ = false;  // the connection came from the pool
    bool timed_out_ = false;
    bool cancelled_ = false;
    bool done_ = false;
};
