/*
 * Sends requests to the single-address page through a test client and looks for exact HTML
 * fragments in the replies. Two helpers build the expected result rows and input field, so a
 * markup change in either is followed in one place. The tests cover which requests convert an
 * address, how errors are shown, how echoed and configured values are escaped, the fixed script
 * and links, and a form filled to its size limit.
 */
#include "page_client.hpp"
#include "web/form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mapper::web {
namespace {

using page_testing::Call;
using page_testing::PageClient;

constexpr std::string_view kForm = "application/x-www-form-urlencoded";
constexpr std::string_view kResult = "<h2>Windows 11-Eingaben</h2>";
// Left open after the label so that a test can append the exact message, or search for this part
// alone to see whether any error is shown.
constexpr std::string_view kError = "<p style=\"color: #b00\">Fehler: ";

// Inserts `value` as it is, so callers pass text that is already escaped, such as
// "fd00:&lt;i&gt;::a00:1". The id ties together the label, the field, the button and the copy
// call, and the button's own id adds "Btn".
std::string resultRow(std::string_view id, std::string_view label, std::string_view value) {
  const std::string i(id);
  return "<div class=\"row\"><label for=\"" + i + "\">" + std::string(label) +
         "</label><input type=\"text\" id=\"" + i + "\" value=\"" + std::string(value) +
         "\" readonly><button type=\"button\" class=\"copy\" id=\"" + i + "Btn\" onclick=\"copy('" +
         i + "')\">Copy</button></div>";
}

// The placeholder is fixed here, so this matches only pages built with that default address.
// `value` must already be escaped.
std::string inputWith(std::string_view value) {
  return "<input type=\"text\" name=\"ipv4\" placeholder=\"172.16.0.0\" value=\"" +
         std::string(value) + "\" required>";
}

TEST(WebSinglePage, ShowsTheFormTheResultOrTheError) {
  const struct {
    Call call;
    std::vector<std::string> shown;
    // Both flags are compared with what the page holds, so an unexpected result or error fails a
    // case just as a missing one does.
    bool result;
    bool error;
  } cases[] = {
      {{"GET", "/"}, {inputWith("")}, false, false},
      {{"POST", "/anything/else", "ipv4=10.0.0.1", kForm, "ipv4=10.0.0.1"},
       {inputWith("")},
       false,
       false},
      {{"POST", "/convert", {}, kForm, "ipv4=172.16.0.10"},
       {inputWith("172.16.0.10"), resultRow("ip", "IP-Adresse", "fd12:3456:789A:BCDE::ac10:a"),
        resultRow("pl", "Subnetzpräfix", "96"),
        resultRow("gw", "Gateway", "fd12:3456:789A:BCDE::1"),
        resultRow("dns1", "DNS bevorzugt", "fd12:3456:789A:BCDE::ac10:a"),
        resultRow("dns2", "DNS alternativ", "fd12:3456:789A:BCDE::ac10:b")},
       true,
       false},
      {{"GET", "/convert", "ipv4=10.0.0.1"},
       {resultRow("ip", "IP-Adresse", "fd12:3456:789A:BCDE::a00:1")},
       true,
       false},
      {{"POST", "/convert", {}, kForm, ""},
       {inputWith(""), std::string(kError) + " ist keine gültige IPv4-Adresse</p>"},
       false,
       true},
      {{"POST", "/convert", {}, kForm, "ipv4=1.2.3"},
       {inputWith("1.2.3"), std::string(kError) + "1.2.3 ist keine gültige IPv4-Adresse</p>"},
       false,
       true},
      {{"POST", "/convert", {}, kForm, "ipv4=%3Cb%3E%22x%27%3C%2Fb%3E"},
       {inputWith("&lt;b&gt;&#34;x&#39;&lt;/b&gt;"),
        std::string(kError) + "&lt;b&gt;&#34;x&#39;&lt;/b&gt; ist keine gültige IPv4-Adresse</p>"},
       false,
       true},
      {{"POST", "/convert", {}, "multipart/form-data; boundary=b", "ipv4=10.0.0.1"},
       {std::string(kError) + " ist keine gültige IPv4-Adresse</p>"},
       false,
       true},
      {{"GET", "/convert", "ipv4=10.0.0.1;x=1"},
       {inputWith(""), std::string(kError) + "Ungültiges Formular</p>"},
       false,
       true},
      {{"POST", "/convert", {}, "text/", "ipv4=10.0.0.1"},
       {std::string(kError) + "Ungültiges Formular</p>"},
       false,
       true},
  };
  // One client serves all cases in turn, so a value left over from an earlier request could show
  // up in a later reply.
  PageClient client;
  for (const auto& c : cases) {
    const std::string label = std::string(c.call.method) + " " + std::string(c.call.path) + " " +
                              std::string(c.call.body) + std::string(c.call.query);
    auto reply = client.send(c.call);
    // Rejected input also answers 200, because the error is part of the page.
    EXPECT_EQ(reply.status, 200u) << label;
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8") << label;
    EXPECT_NE(reply.body.find("<title>IPv4 → IPv6-Mapper</title>"), std::string::npos) << label;
    for (const auto& fragment : c.shown)
      EXPECT_NE(reply.body.find(fragment), std::string::npos) << label << "\nmissing " << fragment;
    EXPECT_EQ(reply.body.find(kResult) != std::string::npos, c.result) << label;
    EXPECT_EQ(reply.body.find(kError) != std::string::npos, c.error) << label;
    EXPECT_NE(reply.body.find("<p style=\"margin-top: 1rem\">Aktives Präfix: "
                              "<code>fd12:3456:789A:BCDE::</code> (/96)</p>"),
              std::string::npos)
        << label;
  }
}

// The default address and the prefix are values like any other: escaped, never parsed.
TEST(WebSinglePage, EscapesTheConfiguredDefaultAddressAndPrefix) {
  settings::Settings settings = page_testing::defaultSettings();
  // Unescaped, the quote and bracket would end the placeholder attribute. The braces must come out
  // unchanged, which shows that the value is not expanded as a template.
  settings.formDefaultIP = "\"><script>{{.Error}}";
  settings.ulaPrefix = "fd00:<i>::";
  PageClient client(settings);
  auto reply = client.send({"POST", "/convert", {}, kForm, "ipv4=10.0.0.1"});
  EXPECT_NE(reply.body.find("placeholder=\"&#34;&gt;&lt;script&gt;{{.Error}}\""),
            std::string::npos);
  EXPECT_NE(reply.body.find("<code>fd00:&lt;i&gt;::</code>"), std::string::npos);
  EXPECT_NE(reply.body.find(resultRow("ip", "IP-Adresse", "fd00:&lt;i&gt;::a00:1")),
            std::string::npos);
  // The brace limits the search to the configured value, so a plain script tag elsewhere in the
  // page does not match.
  EXPECT_EQ(reply.body.find("<script>{"), std::string::npos);
}

TEST(WebSinglePage, CarriesTheCopyScriptAndTheLinks) {
  PageClient client;
  auto body = client.send({"GET", "/"}).body;
  // The script is compared as text and not run, so even a change of spacing within a fragment
  // fails here.
  for (std::string_view fragment : {
           "<html lang=\"de\">",
           "<meta charset=\"UTF-8\">",
           "<h1>IPv4 → IPv6 (einzeln)</h1>",
           "<form method=\"post\" action=\"/convert\">",
           "<button type=\"submit\">Umrechnen</button>",
           "<a href=\"/range\" style=\"margin-left: 1rem\">&raquo; Bereich&nbsp;konvertieren</a>",
           "<a href=\"/dhcp6\" style=\"margin-left: 1rem\">DHCPv6</a>",
           "await navigator.clipboard.writeText(text);",
           "document.execCommand(\"copy\")",
           "copyText(document.getElementById(id + \"Btn\"), field.value, () => field.select())",
           "async function copyText(button, text, select, done = \"✔\")",
           "button.textContent = copied ? done : \"✘\";",
           "body { font-family: system-ui, sans-serif; margin: 2rem; }",
           "button.copy { padding: 0.3rem 0.6rem; font-size: 0.9rem; margin-left: 0.3rem; "
           "background: #def; }",
           ".row label { width: 14rem; }",
       })
    EXPECT_NE(body.find(fragment), std::string::npos) << fragment;
}

// The largest form there is, all of it quotes the page escapes to five bytes each, in the input
// and in the error under it.
TEST(WebSinglePage, StreamsAnEchoedAddressOfAnySizeInBoundedPieces) {
  PageClient client;
  // The 5 bytes taken off are the length of "ipv4=", which makes the whole body exactly as long as
  // the form limit.
  const std::string quotes(kLimits.bodies.form - 5, '"');
  const std::string form = "ipv4=" + quotes;
  const std::string marked = "ipv4=" + std::string(page_testing::kMarker);
  std::string echoed;
  for (std::size_t i = 0; i < quotes.size(); ++i) echoed.append("&#34;");
  page_testing::expectLongEcho(client, {"POST", "/convert", {}, kForm, marked},
                               {"POST", "/convert", {}, kForm, form}, echoed);
}

}  // namespace
}  // namespace mapper::web
