// The queue between a request's handler and its connection's socket: bytes
// and file stretches leave in the order they were written, and a connection
// that does not send files (TLS) refuses them so that the handler copies.
#include "host/connection_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

FileRange stretch(int fd, unsigned long long offset, unsigned long long length) {
    FileRange range;
    range.fd = fd;
    range.offset = offset;
    range.length = length;
    return range;
}

// What the loop would send, piece by piece: "bytes|fd:offset+length".
std::vector<std::string> drain_pieces(OutputChannel& channel) {
    std::vector<std::string> pieces;
    OutputPiece piece;
    while (channel.take(piece)) {
        std::string text = piece.bytes;
        if (piece.file.length)
            text += "|" + std::to_string(piece.file.fd) + ":" + std::to_string(piece.file.offset) + "+" +
                    std::to_string(piece.file.length);
        pieces.push_back(text);
        channel.written();
    }
    return pieces;
}

TEST(OutputChannel, BytesAndFileStretchesKeepTheirOrder) {
    OutputChannel channel;
    channel.set_takes_files(true);
    ASSERT_TRUE(channel.write("head1", 5));
    ASSERT_TRUE(channel.write_file(stretch(7, 0, 4096)));
    ASSERT_TRUE(channel.write("after", 5));  // bytes written after a stretch follow it
    ASSERT_TRUE(channel.write("more", 4));
    ASSERT_TRUE(channel.write_file(stretch(8, 10, 20)));
    ASSERT_TRUE(channel.write_file(stretch(9, 0, 0)));  // nothing to send
    ASSERT_TRUE(channel.write("tail", 4));
    EXPECT_EQ(drain_pieces(channel),
              (std::vector<std::string>{"head1|7:0+4096", "aftermore|8:10+20", "tail"}));
    // The next response starts from an empty queue.
    ASSERT_TRUE(channel.write("next", 4));
    EXPECT_EQ(drain_pieces(channel), (std::vector<std::string>{"next"}));
}

TEST(OutputChannel, FilesAreRefusedWhereTheConnectionCopiesAndAfterFailure) {
    OutputChannel copying;
    EXPECT_FALSE(copying.takes_files());
    EXPECT_FALSE(copying.write_file(stretch(7, 0, 10)));
    ASSERT_TRUE(copying.write("x", 1));
    EXPECT_EQ(drain_pieces(copying), (std::vector<std::string>{"x"}));

    OutputChannel failed;
    failed.set_takes_files(true);
    ASSERT_TRUE(failed.write_file(stretch(7, 0, 10)));
    failed.fail();
    EXPECT_FALSE(failed.write("x", 1));
    EXPECT_FALSE(failed.write_file(stretch(7, 0, 10)));
    OutputPiece piece;
    EXPECT_FALSE(failed.take(piece));  // what was queued is dropped
}

}  // namespace
