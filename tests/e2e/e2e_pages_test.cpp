/*
 * Runs the built binary and reads the HTML it serves: settings from the environment must reach
 * both the form and the conversion, and a path that merely resembles /convert must not convert.
 * Each test starts its own process, because the settings are handed over at the start.
 */
#include "e2e/mapper_process.hpp"

#include <gtest/gtest.h>

namespace mapper::e2e {
namespace {

TEST(E2ePages, SettingsShowOnTheSinglePage) {
  MapperProcess mapper({{"FORM_DEFAULT_IP", "10.9.8.7"}, {"ULA_PREFIX", "fd00:1:2:3"}});
  const HttpReply page = httpGet("/");
  ASSERT_EQ(page.status, 200) << mapper.err();
  EXPECT_NE(page.body.find("placeholder=\"10.9.8.7\""), std::string::npos);
  EXPECT_NE(page.body.find("<code>fd00:1:2:3::</code>"), std::string::npos);

  const HttpReply converted = httpGet("/convert?ipv4=172.16.0.1");
  ASSERT_EQ(converted.status, 200);
  EXPECT_NE(converted.body.find("fd00:1:2:3::ac10:1"), std::string::npos);
  EXPECT_NE(converted.body.find("fd00:1:2:3::1"), std::string::npos);  // the gateway
}

TEST(E2ePages, OnlyTheExactConvertPathConverts) {
  MapperProcess mapper({});
  const struct {
    std::string target;
    bool converted;
  } cases[] = {
      {"/convert?ipv4=10.0.0.1", true},
      {"/convert/?ipv4=10.0.0.1", false},
      {"/Convert?ipv4=10.0.0.1", false},
      {"/convert/x?ipv4=10.0.0.1", false},
  };
  for (const auto& c : cases) {
    const HttpReply reply = httpGet(c.target);
    ASSERT_EQ(reply.status, 200) << c.target << "\n" << mapper.err();
    EXPECT_EQ(reply.body.find("Windows 11-Eingaben") != std::string::npos, c.converted) << c.target;
    EXPECT_EQ(reply.body.find("fd12:3456:789A:BCDE::a00:1") != std::string::npos, c.converted)
        << c.target;
    // A near miss is no error either: it answers 200 with the form.
    EXPECT_EQ(reply.body.find("Fehler:"), std::string::npos) << c.target;
    EXPECT_NE(reply.body.find("name=\"ipv4\""), std::string::npos) << c.target;
  }
}

}  // namespace
}  // namespace mapper::e2e
