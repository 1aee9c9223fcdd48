#include "registry/log_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mapper {
namespace {

TEST(RegistrationMessage, OneLineWithTheListsInBrackets) {
  const struct {
    registry::payload client;
    std::string message;
  } cases[] = {
      {{"PC1015", {"00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"}, {7}},
       "neuer Client: PC1015 → DUIDs=[00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55] IAIDs=[7]"},
      {{"PC1015", {"a", "b", "c"}, {}}, "neuer Client: PC1015 → DUIDs=[a b c] IAIDs=[]"},
      {{"", {}, {0, 4294967295u}}, "neuer Client:  → DUIDs=[] IAIDs=[0 4294967295]"},
      {{"x", {"", ""}, {}}, "neuer Client: x → DUIDs=[ ] IAIDs=[]"},
      // The addresses only where the client sent them, in the order of the IAIDs they belong to.
      {{"PC1015", {"00-01"}, {7, 8}, {0xAC100A0F, 0xAC100A10}},
       "neuer Client: PC1015 → DUIDs=[00-01] IAIDs=[7 8] IPv4=[172.16.10.15 172.16.10.16]"},
      {{"PC", {}, {1}, {0}}, "neuer Client: PC → DUIDs=[] IAIDs=[1] IPv4=[0.0.0.0]"},
      // Printable text, non-ASCII letters and quotes included, is logged as sent.
      {{"Größe \"PC\" 'x' \\n", {"ſ"}, {}},
       "neuer Client: Größe \"PC\" 'x' \\n → DUIDs=[ſ] IAIDs=[]"},
      // Control characters could forge log lines or drive a terminal: they are escaped.
      {{"PC1\n2024/01/01 00:00:00 neuer Client: fake", {"a\r\nb"}, {}},
       "neuer Client: PC1\\n2024/01/01 00:00:00 neuer Client: fake → DUIDs=[a\\r\\nb] IAIDs=[]"},
      {{"a\tb\x1b[31mc\x7f", {std::string("n\0ul", 4)}, {}},
       "neuer Client: a\\tb\\x1b[31mc\\x7f → DUIDs=[n\\x00ul] IAIDs=[]"},
      // So are C1 controls, the line and paragraph separators and the bidi controls, which
      // break a line or make it read otherwise; other invisible characters are left as sent.
      {{"a\u0085b\u009bc\u00a0d\u200be", {"\u2028\u2029", "PC\u202egpj.exe"}, {}},
       "neuer Client: a\\u0085b\\u009bc\u00a0d\u200be → DUIDs=[\\u2028\\u2029 "
       "PC\\u202egpj.exe] IAIDs=[]"},
      {{"\u200e\u200f\u202a\u202b\u202c\u202d", {"\u2066\u2067\u2068\u2069\u2065"}, {}},
       "neuer Client: \\u200e\\u200f\\u202a\\u202b\\u202c\\u202d → "
       "DUIDs=[\\u2066\\u2067\\u2068\\u2069\u2065] IAIDs=[]"},
      // A byte that is not UTF-8 (the decoder never stores one) passes as it is.
      {{"a\xc2", {"\xe2\x80"}, {}}, "neuer Client: a\xc2 → DUIDs=[\xe2\x80] IAIDs=[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(registry::registrationMessage(c.client), c.message);
}

// A client that came back is named by its hostname alone, escaped as a new one is.
TEST(RegistrationMessage, ARefreshNamesTheHostname) {
  EXPECT_EQ(registry::refreshMessage({"PC1015", {"00-01"}, {7}, {0xAC100A0F}}),
            "Client erneut gemeldet: PC1015");
  EXPECT_EQ(registry::refreshMessage({"PC1\n2024/01/01 00:00:00 neuer Client: x\u202e", {}, {}}),
            "Client erneut gemeldet: PC1\\n2024/01/01 00:00:00 neuer Client: x\\u202e");
}

}  // namespace
}  // namespace mapper
