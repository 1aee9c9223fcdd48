/*
 * Checks that text::writeHex adds a number's hexadecimal digits to a string, padded with zeros to
 * a least width and in the letter case asked for.
 */
#include "text/hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace mapper {
namespace {

TEST(WriteHex, DigitsPaddingAndCase) {
  using text::HexCase;
  const struct {
    std::uint64_t value;
    std::size_t width;
    HexCase letters;
    std::string written;
  } cases[] = {
      {0, 1, HexCase::lower, "0"},
      {0, 2, HexCase::lower, "00"},
      {0x1b, 2, HexCase::lower, "1b"},
      {0x7, 4, HexCase::lower, "0007"},
      {0x202e, 2, HexCase::lower, "202e"},  // a width is a least, never a cut
      {0xAF, 2, HexCase::upper, "AF"},
      {0x40000, 1, HexCase::lower, "40000"},
      {UINT64_MAX, 1, HexCase::upper, "FFFFFFFFFFFFFFFF"},
  };
  for (const auto& c : cases) {
    // The string is not empty at first, so a writer that replaced its contents instead of
    // appending would fail.
    std::string out = "x";
    text::writeHex(out, c.value, c.width, c.letters);
    EXPECT_EQ(out, "x" + c.written) << c.value;
  }
}

}  // namespace
}  // namespace mapper
