#include "marrowkit/core/digest.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace marrowkit::core {
namespace {

// The digest made beside other work is the digest of the bytes, over several
// of its steps or none; it is not made when the work says it is not wanted,
// and the work's failure reaches the caller.
TEST(Digest, MadeBesideOtherWorkOnlyWhenWanted) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  for (const std::size_t size : {std::size_t{0}, std::size_t{3}, (std::size_t{3} << 20) + 7}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    int ran = 0;
    EXPECT_EQ(sha256_bytes_during(bytes, [&] { return ++ran > 0; }), sha256_bytes(bytes));
    EXPECT_EQ(sha256_bytes_during(bytes, [&] { return ++ran < 0; }), std::nullopt);
    EXPECT_THROW(sha256_bytes_during(bytes, []() -> bool { throw std::runtime_error("failed"); }),
                 std::runtime_error);
    EXPECT_EQ(ran, 2);
  }
}

}  // namespace
}  // namespace marrowkit::core
