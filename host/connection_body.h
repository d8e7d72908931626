// The body type requests are parsed into: a std::string, like Beast's
// string_body, whose growth never throws. Its memory follows the bytes that
// have come, as the body budget charges them (body_budget.h): it grows by
// doubling, but never past an announced length, so a client that announces
// much and sends little makes it hold little. Memory that cannot be had
// becomes the error not_enough_memory for that request instead of an
// exception.
#pragma once
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>
#include <cstdint>
#include <new>
#include <string>

struct RequestBody {
    using value_type = std::string;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
            ec = {};
            if (!length) return;
            if (*length > body_.max_size()) {
                ec = boost::beast::http::error::buffer_overflow;
                return;
            }
            announced_ = static_cast<size_t>(*length);
        }

        template <class ConstBufferSequence>
        size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            ec = {};
            size_t extra = boost::asio::buffer_size(buffers);
            size_t size = body_.size();
            if (extra > body_.max_size() - size) {
                ec = boost::beast::http::error::buffer_overflow;
                return 0;
            }
            try {
                if (size + extra > body_.capacity()) {
                    size_t room = std::max(size + extra, 2 * body_.capacity());
                    if (announced_ >= size + extra) room = std::min(room, announced_);
                    body_.reserve(room);
                }
                body_.resize(size + extra);
            } catch (const std::bad_alloc&) {
                ec = make_error_code(boost::system::errc::not_enough_memory);
                return 0;
            }
            char* out = body_.data() + size;
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers); ++it) {
                boost::asio::const_buffer piece(*it);
                std::char_traits<char>::copy(out, static_cast<const char*>(piece.data()), piece.size());
                out += piece.size();
            }
            return extra;
        }

        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
        size_t announced_ = 0;  // the Content-Length; 0: none
    };
};
