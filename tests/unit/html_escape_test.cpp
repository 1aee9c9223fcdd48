#include "html/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mapper::html {
namespace {

TEST(WebEscape, ReplacesExactlyTheTableAndCopiesEverythingElse) {
  using namespace std::string_literals;
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"fd12:3456:789A:BCDE::ac10:a", "fd12:3456:789A:BCDE::ac10:a"},
      {"&<>\"'+", "&amp;&lt;&gt;&#34;&#39;&#43;"},
      {"<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
      {"a\0b"s,
       "a\xEF\xBF\xBD"
       "b"},
      {"\0"s, "\xEF\xBF\xBD"},
      {"&amp;", "&amp;amp;"},  // escaping is not idempotent, so values must pass exactly once
      {"Präfix → ✔ %41 \\ / = ; `", "Präfix → ✔ %41 \\ / = ; `"},
      {"\xff\xfe", "\xff\xfe"},  // invalid UTF-8 is copied, not repaired
      {"1+1=2", "1&#43;1=2"},
  };
  for (const auto& c : cases) {
    std::string out = "kept|";
    appendEscaped(out, c.in);
    EXPECT_EQ(out, "kept|" + c.out) << c.in;
  }
}

}  // namespace
}  // namespace mapper::html
