#include "registry/decode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mapper {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

registry::payload named(std::string hostname) {
  return registry::payload{std::move(hostname), {}, {}};
}

// The registration, or nothing when the body is refused with the one message for all faults.
std::optional<registry::payload> decoded(std::string_view body) {
  auto result = registry::decodePayload(body);
  if (result) return std::move(*result);
  EXPECT_EQ(result.error().message, "ungültiges JSON");
  return std::nullopt;
}

TEST(DecodePayload, BodiesGiveTheRegistrationOrNothing) {
  const std::optional<registry::payload> fails;
  const struct {
    std::string body;
    std::optional<registry::payload> expected;
  } cases[] = {
      // The registration and what may follow it.
      {R"({"hostname":"PC1015","duids":["00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"],"iaids":[7]})",
       registry::payload{"PC1015", {"00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"}, {7}}},
      {R"({"HostName":"PC2020","extra":12})", named("PC2020")},
      {"{}", registry::payload{}},
      {"null", registry::payload{}},
      {" \r\n\t{} ", registry::payload{}},
      {R"({"hostname":"a"}{"hostname":"b"})", named("a")},
      {R"({"hostname":"a"} trailing ]]] garbage)", named("a")},
      {"nullx", registry::payload{}},

      // Syntax, checked over the whole first value.
      {"", fails},
      {" \n ", fails},
      {R"({"hostname":"a")", fails},
      {R"({"hostname":"a",)", fails},
      {"\xEF\xBB\xBF{}", fails},
      {"{\"hostname\":\"a\tb\"}", fails},
      {R"({"iaids":[01]})", fails},
      {R"({"iaids":[+1]})", fails},
      {R"({"hostname":"a","x":[1,})", fails},
      {R"({"hostname":"a","x":tru})", fails},
      {R"({'hostname':'a'})", fails},
      {R"({"x":/*c*/1})", fails},
      {R"({"x":[1,]})", fails},
      // The registration object counts as a level: 10000 levels in all pass, 10001 fail.
      {R"({"x":)" + nested(9999) + "}", registry::payload{}},
      {R"({"x":)" + nested(10000) + "}", fails},
      {nested(20000), fails},

      // Only an object or null is a registration.
      {"[]", fails},
      {R"("PC1015")", fails},
      {"7", fails},
      {"true", fails},
      {"false", fails},

      // Member names: exact, else by simple case folding (U+017F folds to s); others skipped.
      {R"({"HOSTNAME":"a","DUIDs":["d"],"IaIdS":[1]})", registry::payload{"a", {"d"}, {1}}},
      {"{\"ho\xC5\xBFtname\":\"a\"}", named("a")},
      {"{\"hostnam\xC3\xA9\":\"a\",\"host\":\"b\",\"hostnames\":\"c\"}", registry::payload{}},
      {"{\"hostname\xFF\":\"a\"}", registry::payload{}},
      {R"({"x":{"hostname":"no","iaids":[-1]},"y":[1,"a",null,{"z":1e400}],"z":-0.5e-3})",
       registry::payload{}},

      // Null rules.
      {R"({"hostname":null})", registry::payload{}},
      {R"({"hostname":"a","hostname":null})", named("a")},
      {R"({"duids":["a"],"duids":null})", registry::payload{}},
      {R"({"duids":[null,"b",null]})", registry::payload{"", {"", "b", ""}, {}}},
      {R"({"iaids":[3],"iaids":null})", registry::payload{}},
      {R"({"iaids":[null,5]})", registry::payload{"", {}, {0, 5}}},

      // Types: a wrong member fails the request wherever it stands.
      {R"({"hostname":7})", fails},
      {R"({"hostname":true})", fails},
      {R"({"hostname":["a"]})", fails},
      {R"({"hostname":{}})", fails},
      {R"({"duids":"a"})", fails},
      {R"({"duids":{}})", fails},
      {R"({"duids":[1]})", fails},
      {R"({"duids":[["a"]]})", fails},
      {R"({"duids":[{}]})", fails},
      {R"({"iaids":7})", fails},
      {R"({"iaids":["7"]})", fails},
      {R"({"iaids":[[7]]})", fails},
      {R"({"iaids":[true]})", fails},
      {R"({"hostname":1,"duids":["a"],"iaids":[1]})", fails},
      {R"({"duids":["a"],"iaids":[1],"hostname":false})", fails},

      // IAIDs: plain digits within 32 bits, decided by the number's text.
      {R"({"iaids":[0,4294967295,12]})", registry::payload{"", {}, {0, 4294967295u, 12}}},
      {R"({"iaids":[-1]})", fails},
      {R"({"iaids":[-0]})", fails},
      {R"({"iaids":[1.0]})", fails},
      {R"({"iaids":[1e2]})", fails},
      {R"({"iaids":[1E2]})", fails},
      {R"({"iaids":[4294967296]})", fails},
      {R"({"iaids":[99999999999999999999999]})", fails},

      // Later duplicates replace earlier ones.
      {R"({"duids":["a","b"],"DUIDS":["c"]})", registry::payload{"", {"c"}, {}}},
      {R"({"hostname":"a","HostName":"b"})", named("b")},
      {R"({"iaids":[1,2],"iaids":[]})", registry::payload{}},

      // Invalid UTF-8: every offending byte becomes U+FFFD on its own.
      {"{\"hostname\":\"a\xFF"
       "b\"}",
       named("a" + kFffd + "b")},
      {"{\"hostname\":\"\xE2\x82"
       "x\"}",
       named(kFffd + kFffd + "x")},
      {"{\"hostname\":\"\xC0\xAF\"}", named(kFffd + kFffd)},
      {"{\"hostname\":\"\xED\xA0\x80\"}", named(kFffd + kFffd + kFffd)},
      {"{\"duids\":[\"\xF4\x90\x80\x80\",\"\xC3\xA9\"]}",
       registry::payload{"", {kFffd + kFffd + kFffd + kFffd, "\xC3\xA9"}, {}}},

      // Escapes, and surrogate escapes without their partner.
      {R"({"hostname":"\u0041\n\"\\\/"})", named("A\n\"\\/")},
      {R"({"hostname":"\ud83d\ude00"})", named("\xF0\x9F\x98\x80")},
      {R"({"hostname":"\ud800"})", named(kFffd)},
      {R"({"hostname":"x\uDC00y"})", named("x" + kFffd + "y")},
      {R"({"hostname":"\ud800\ud83d\ude00"})", named(kFffd + "\xF0\x9F\x98\x80")},
      {R"({"hostname":"\ude00\ud83d"})", named(kFffd + kFffd)},
      {R"({"hostname":"\ud800\u0041"})", named(kFffd + "A")},
      {R"({"hostname":"\\ud800"})", named("\\ud800")},
      {R"({"\ud800":1,"duids":["\udbff"]})", registry::payload{"", {kFffd}, {}}},
      {R"({"hostname":"\ud800\uzzzz"})", fails},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.body), c.expected) << c.body.substr(0, 80);
}

// The addresses of the adapters, one per IAID, each taken by the single converter's rules.
TEST(DecodePayload, AddressesPairWithTheIaidsOrTheBodyIsRefused) {
  const std::optional<registry::payload> fails;
  const auto sent = [](std::vector<std::uint32_t> iaids, std::vector<std::uint32_t> ipv4s) {
    return registry::payload{"PC", {}, std::move(iaids), std::move(ipv4s)};
  };
  const struct {
    std::string members;  // after "hostname":"PC"
    std::optional<registry::payload> expected;
  } cases[] = {
      {R"("iaids":[7,8],"ipv4s":["172.16.10.15","172.16.10.16"])",
       sent({7, 8}, {0xAC100A0F, 0xAC100A10})},
      // Before the IAIDs, in any letter case; the later member replaces the earlier.
      {R"("IPv4S":["0.0.0.0"],"iaids":[1])", sent({1}, {0})},
      {R"("ipv4s":["1.2.3.4"],"iaids":[1],"Ipv4s":["255.255.255.255"])", sent({1}, {0xFFFFFFFF})},
      // An IPv4-mapped IPv6 text is the address it maps, as the converter takes it.
      {R"("iaids":[1,2],"ipv4s":["::ffff:172.16.1.5","::FFFF:AC10:105"])",
       sent({1, 2}, {0xAC100105, 0xAC100105})},
      // None sent: absent, null, or empty beside no IAIDs; null also takes back an earlier one.
      {R"("iaids":[1])", sent({1}, {})},
      {R"("iaids":[1],"ipv4s":null)", sent({1}, {})},
      {R"("iaids":[1],"ipv4s":["1.2.3.4"],"ipv4s":null)", sent({1}, {})},
      {R"("iaids":[],"ipv4s":[])", sent({}, {})},
      {R"("ipv4s":[])", sent({}, {})},

      // A length other than the IAIDs', counted when both members are read.
      {R"("iaids":[1],"ipv4s":[])", fails},
      {R"("iaids":[1,2],"ipv4s":["1.2.3.4"])", fails},
      {R"("iaids":[1],"ipv4s":["1.2.3.4","1.2.3.5"])", fails},
      {R"("ipv4s":["1.2.3.4"])", fails},
      {R"("ipv4s":["1.2.3.4"],"iaids":[1],"iaids":null)", fails},
      {R"("iaids":[1],"ipv4s":["1.2.3.4"],"iaids":[1,2])", fails},

      // Elements that are not texts, null included, and a member that is not an array.
      {R"("iaids":[1],"ipv4s":[null])", fails},
      {R"("iaids":[1],"ipv4s":[16909060])", fails},
      {R"("iaids":[1],"ipv4s":[["1.2.3.4"]])", fails},
      {R"("iaids":[1],"ipv4s":[{}])", fails},
      {R"("iaids":[1],"ipv4s":[true])", fails},
      {R"("iaids":[1],"ipv4s":"1.2.3.4")", fails},
      {R"("iaids":[1],"ipv4s":{"0":"1.2.3.4"})", fails},

      // Texts the converter refuses.
      {R"("iaids":[1],"ipv4s":[""])", fails},
      {R"("iaids":[1],"ipv4s":["172.16.01.5"])", fails},
      {R"("iaids":[1],"ipv4s":["256.0.0.1"])", fails},
      {R"("iaids":[1],"ipv4s":["1.2.3"])", fails},
      {R"("iaids":[1],"ipv4s":["1.2.3.4.5"])", fails},
      {R"("iaids":[1],"ipv4s":[" 1.2.3.4"])", fails},
      {R"("iaids":[1],"ipv4s":["1.2.3.4\n"])", fails},
      {R"("iaids":[1],"ipv4s":["1.2.3.4\u0000"])", fails},
      {R"("iaids":[1],"ipv4s":["1.2.3.4/24"])", fails},
      {R"("iaids":[1],"ipv4s":["::1"])", fails},
      {R"("iaids":[1],"ipv4s":["fd12::ac10:105"])", fails},
      {R"("iaids":[1],"ipv4s":["::ffff:1.2.3.4%eth0"])", fails},
      {"\"iaids\":[1],\"ipv4s\":[\"1.2.3.\xFF\"]", fails},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decoded(R"({"hostname":"PC",)" + c.members + "}"), c.expected) << c.members;
}

TEST(DecodePayload, LongStringsSurviveTheParsersPieces) {
  // The parser hands long strings over in pieces that may split a UTF-8 sequence.
  std::string hostname;
  for (int i = 0; i < 3000; ++i) hostname += "\xC3\xA9\\n";
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += "\xC3\xA9\n";
  EXPECT_EQ(decoded(R"({"hostname":")" + hostname + R"("})"), named(expected));
}

}  // namespace
}  // namespace mapper
