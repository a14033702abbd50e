#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/read_buffer.hpp"

namespace {

using qm::ReadBuffer;

// The buffer grows while a read fills it, from a string to a mapping of its
// own and on; whatever grows, the bytes asked to stay are there unchanged.
TEST(ReadBuffer, GrowingKeepsTheBytesAlreadyRead) {
  const std::string head = "first piece of the file";
  for (const std::size_t next : {std::size_t{4096}, ReadBuffer::LARGE + 1, 2 * ReadBuffer::LARGE}) {
    ReadBuffer buffer;
    buffer.grow(head.size(), 0);
    std::memcpy(buffer.data(), head.data(), head.size());
    buffer.grow(next, head.size());
    ASSERT_GE(buffer.capacity(), next);
    // The whole room can be written, up to its last byte.
    buffer.data()[next - 1] = 'z';
    buffer.set_size(head.size());
    EXPECT_EQ(buffer.view(), head) << next;
    // A larger mapping after a mapping keeps them too.
    buffer.grow(next + ReadBuffer::LARGE, head.size());
    EXPECT_EQ(std::string(buffer.data(), head.size()), head) << next;
  }
  // A mapping kept from an earlier read serves the next one, whatever it held.
  ReadBuffer again;
  again.grow(ReadBuffer::LARGE, 0);
  std::memcpy(again.data(), "new", 3);
  again.set_size(3);
  EXPECT_EQ(again.view(), "new");
}

}  // namespace
