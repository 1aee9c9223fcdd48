#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mapper::text {

enum class HexCase { lower, upper };

// Appends `value` in hexadecimal digits, zero-padded to at least `width` of them: chunk sizes,
// %-escapes and the escapes that make control characters visible.
void writeHex(std::string& out, std::uint64_t value, std::size_t width = 1,
              HexCase letters = HexCase::lower);

}  // namespace mapper::text
