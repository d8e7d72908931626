// The blocks a response reaches the filter in. The filter works on each
// SEND_RAW_DATA block alone (its word scan, its search for the header
// block's end), so the blocks decide its output: the header block travels
// with the first SEND_BLOCK_SIZE body bytes, then the body goes out
// SEND_BLOCK_SIZE bytes at a time, whether the body is read in one piece or
// block by block, and the wire carries exactly what the blocks held.
#include "host/response_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct SeenBlock {
    size_t used;
    size_t capacity;
};

std::vector<SeenBlock> seen_blocks;

// A filter that asks for the response notifications and changes nothing.
DWORD WINAPI recording_filter(HTTP_FILTER_CONTEXT*, DWORD notification, LPVOID record) {
    if (notification == SF_NOTIFY_SEND_RAW_DATA) {
        auto* raw = static_cast<HTTP_FILTER_RAW_DATA*>(record);
        seen_blocks.push_back({raw->cbInData, raw->cbInBuffer});
    }
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

class StringSink : public ResponseSink {
public:
    bool write(const char* data, size_t size) override {
        wire.append(data, size);
        return true;
    }
    std::string wire;
};

std::string body_of(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
    return body;
}

// A reader that fills every block it is given, as a file does.
BlockReader reader_of(const std::string& body, size_t& offset) {
    return [&body, &offset](char* block, size_t capacity) -> long {
        size_t n = std::min(capacity, body.size() - offset);
        std::memcpy(block, body.data() + offset, n);
        offset += n;
        return static_cast<long>(n);
    };
}

class ResponseWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        seen_blocks.clear();
        modules_.filter_proc = recording_filter;
        modules_.filter_flags = SF_NOTIFY_SEND_RESPONSE | SF_NOTIFY_SEND_RAW_DATA;
        filter_session_open(session_, modules_, connection_);
        request_.method = "GET";
        request_.target = "/page.htm";
    }
    void TearDown() override { filter_session_close(session_); }

    Exchange exchange() { return Exchange{sink_, session_, request_, options_}; }
    // Bytes of the status line and header block on the wire.
    size_t head_size() const { return sink_.wire.find("\r\n\r\n") + 4; }

    LoadedModules modules_;
    ConnectionInfo connection_;
    FilterSession session_;
    RequestState request_;
    HostOptions options_;
    StringSink sink_;
};

// The blocks a body of `size` bytes must reach the filter in, after a header
// block of `head` bytes (sent alone when `head_alone`).
std::vector<SeenBlock> expected_blocks(size_t head, size_t size, bool head_alone) {
    std::vector<SeenBlock> blocks;
    size_t at = 0;
    if (head_alone || size == 0) {
        blocks.push_back({head, head + SEND_BLOCK_SIZE});
    } else {
        at = std::min(size, SEND_BLOCK_SIZE);
        blocks.push_back({head + at, head + SEND_BLOCK_SIZE});
    }
    for (; at < size; at += SEND_BLOCK_SIZE) blocks.push_back({std::min(SEND_BLOCK_SIZE, size - at), SEND_BLOCK_SIZE});
    return blocks;
}

std::string describe(const std::vector<SeenBlock>& blocks) {
    std::string text;
    for (const SeenBlock& block : blocks) text += std::to_string(block.used) + "/" + std::to_string(block.capacity) + " ";
    return text;
}

const size_t BODY_SIZES[] = {
    0, 1, SEND_BLOCK_SIZE - 1, SEND_BLOCK_SIZE, SEND_BLOCK_SIZE + 1, WHOLE_BODY_LIMIT, WHOLE_BODY_LIMIT + 1,
};

TEST_F(ResponseWriterTest, BodyReadInOnePieceOrBlockByBlockReachesTheFilterInTheSameBlocks) {
    for (size_t size : BODY_SIZES) {
        const std::string body = body_of(size);
        for (bool fills_blocks : {true, false}) {
            SCOPED_TRACE("body of " + std::to_string(size) + (fills_blocks ? ", read in one piece" : ", block by block"));
            seen_blocks.clear();
            sink_.wire.clear();
            ResponseHead head;
            head.content_type = "text/html";
            head.content_length = size;
            head.fills_blocks = fills_blocks;
            size_t offset = 0;
            Exchange ex = exchange();
            ASSERT_TRUE(send_response(ex, head, reader_of(body, offset)));
            EXPECT_EQ(sink_.wire.substr(head_size()), body);
            EXPECT_EQ(describe(seen_blocks), describe(expected_blocks(head_size(), size, false)));
            EXPECT_EQ(ex.status, 200u);
            EXPECT_FALSE(ex.ends_connection);
        }
    }
}

TEST_F(ResponseWriterTest, BodyOfUnknownLengthLeavesTheHeaderBlockAlone) {
    // The filter looks for "Content-Length: " anywhere in the first block.
    for (size_t size : BODY_SIZES) {
        SCOPED_TRACE("body of " + std::to_string(size));
        const std::string body = body_of(size);
        seen_blocks.clear();
        sink_.wire.clear();
        ResponseHead head;
        head.content_type = "text/html";
        head.length_known = false;
        size_t offset = 0;
        Exchange ex = exchange();
        ASSERT_TRUE(send_response(ex, head, reader_of(body, offset)));
        EXPECT_EQ(sink_.wire.find("Content-Length"), std::string::npos);
        EXPECT_EQ(sink_.wire.substr(head_size()), body);
        EXPECT_EQ(describe(seen_blocks), describe(expected_blocks(head_size(), size, true)));
        EXPECT_TRUE(ex.ends_connection);  // the body ends with the connection
    }
}

TEST_F(ResponseWriterTest, HeadSendsTheHeaderBlockAloneWithTheBodysLength) {
    for (size_t size : BODY_SIZES) {
        SCOPED_TRACE("body of " + std::to_string(size));
        seen_blocks.clear();
        sink_.wire.clear();
        Exchange ex = exchange();
        ASSERT_TRUE(send_response(ex, ResponseHead{}, body_of(size), false));
        EXPECT_EQ(sink_.wire.size(), head_size());
        EXPECT_NE(sink_.wire.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
        EXPECT_EQ(describe(seen_blocks), describe(expected_blocks(head_size(), 0, true)));
    }
}

TEST_F(ResponseWriterTest, BodyShorterThanAnnouncedEndsTheConnectionAfterWhatWasRead) {
    for (bool fills_blocks : {true, false}) {
        SCOPED_TRACE(fills_blocks ? "read in one piece" : "block by block");
        sink_.wire.clear();
        const std::string body = body_of(SEND_BLOCK_SIZE + 1);
        ResponseHead head;
        head.content_length = body.size() + 1;
        head.fills_blocks = fills_blocks;
        size_t offset = 0;
        Exchange ex = exchange();
        EXPECT_FALSE(send_response(ex, head, reader_of(body, offset)));
        EXPECT_EQ(sink_.wire.substr(head_size()), body);
        EXPECT_TRUE(ex.ends_connection);
    }
}

}  // namespace
