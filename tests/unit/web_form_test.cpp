/*
 * Checks how a form body and a query string turn into named fields, under the body policy that the
 * route table gives /convert. An Input becomes a request in makeRequest, which delivers the body
 * by that policy, and parseForm then fills a struct through a table pairing field names with
 * member pointers. The tests cover single values and refused input, then several fields in one
 * parse, and last the plan for the body itself, asked of planBody directly. Each request only
 * points at its header fields, so the test owns them and keeps them alive until parsing is done.
 */
#include "web/form.hpp"

#include "service/routes.hpp"
#include "testing/body.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

namespace mapper::web {
namespace {

constexpr std::string_view kForm = "application/x-www-form-urlencoded";

// Holds views, so the text behind them must outlive it; here that is literals and kOverLimit. A
// contentType without a value sends no header at all, while "" sends an empty one, which a POST
// refuses.
struct Input {
  std::string_view method;
  std::optional<std::string_view> contentType;
  std::string_view body;
  std::string_view query;
};

// The body policy of /convert, as the route table gives it.
const http::BodyPolicy& formPolicy() {
  // The caller gets a reference into the router, so the router must outlive the call. It comes
  // last because it is built from the other three.
  static const settings::Settings settings;
  static const auto pages = service::preparePages().value();
  static registry::Registry clients;
  static const http::Router router = service::routeTable(settings, *pages, clients);
  return router.find("/convert").body;
}

// The request as the server hands it to /convert.
http::Request makeRequest(const Input& in, http::Fields& fields) {
  if (in.contentType) fields.add("Content-Type", *in.contentType);
  http::Request request;
  request.method = in.method;
  request.query = in.query;
  request.fields = &fields;
  // Method and fields have to be set by now, since both decide whether the body is read: a GET
  // leaves even a form body unread.
  mapper::testing::deliverBody(formPolicy(), request, in.body);
  return request;
}

// One byte more than a form body may have. It is plain text without separators or escapes, so its
// size is the only reason to refuse it.
const std::string kOverLimit(kLimits.bodies.form + 1, 'a');

struct ConvertForm {
  std::string ipv4;
};
// The outer braces are the std::array, the next its inner array and the innermost the one entry.
constexpr std::array<FormField<ConvertForm>, 1> kConvertForm = {{{"ipv4", &ConvertForm::ipv4}}};

// A body value wins over the query, and the first of several equal names wins within the body.
// Names are decoded before they are compared: in "ip%764=%3Cb%3E+%2B%2b" the %76 is "v", which
// gives ipv4, and the value becomes "<b> ++", with the bare plus as a space. A bad escape or a ";"
// fails the whole form even when it stands in a field nobody asked for, as in "ipv4=x&y=%".
TEST(WebForm, ReadsBodyThenQueryAndRefusesMalformedInput) {
  // No value means the parse must fail; an empty string means it succeeds with the field left
  // empty.
  const std::optional<std::string> kFails;
  const struct {
    Input in;
    std::optional<std::string> ipv4;  // nothing: parsing fails
  } cases[] = {
      {{"GET", {}, "", "ipv4=10.0.0.1"}, "10.0.0.1"},
      {{"GET", {}, "", ""}, ""},
      {{"GET", kForm, "ipv4=body", "x=1"}, ""},  // only POST, PUT and PATCH have a body
      {{"DELETE", kForm, "ipv4=body", ""}, ""},
      {{"POST", kForm, "ipv4=body", "ipv4=query"}, "body"},
      {{"PUT", kForm, "ipv4=body", ""}, "body"},
      {{"PATCH", kForm, "ipv4=body", ""}, "body"},
      {{"post", kForm, "ipv4=body", ""}, ""},  // methods are case-sensitive
      {{"POST", kForm, "x=1", "ipv4=query"}, "query"},
      {{"POST", kForm, "ipv4=first&ipv4=second", ""}, "first"},
      {{"POST", kForm, "ipv4&ipv4=second", ""}, ""},  // without "=" the value is empty
      {{"POST", kForm, "&&ipv4=x&&", ""}, "x"},
      {{"POST", kForm, "ip%764=%3Cb%3E+%2B%2b", ""}, "<b> ++"},
      {{"POST", kForm, "ipv4=a=b", ""}, "a=b"},
      {{"POST", kForm, "ipv4=%00", ""}, std::string(1, '\0')},
      {{"POST", "Application/X-WWW-Form-URLencoded; charset=UTF-8", "ipv4=x", ""}, "x"},
      {{"POST", "application/x-www-form-urlencoded;charset=\"utf\\\"-8\"", "ipv4=x", ""}, "x"},
      {{"POST", " application/x-www-form-urlencoded ;; a=b ; ", "ipv4=x", ""}, "x"},
      {{"POST", "multipart/form-data; boundary=x", "ipv4=x", ""}, ""},
      {{"POST", "multipart/form-data; boundary=x", "ipv4=x", "ipv4=q"}, "q"},
      {{"POST", "text/plain", "ipv4=x", ""}, ""},
      {{"POST", {}, "ipv4=x", ""}, ""},  // absent counts as application/octet-stream
      {{"GET", "not a media type", "", "ipv4=q"}, "q"},  // GET never looks at it
      {{"POST", "", "ipv4=x", ""}, kFails},
      {{"POST", "application", "ipv4=x", ""}, kFails},
      {{"POST", "application/", "ipv4=x", ""}, kFails},
      {{"POST", "/x-www-form-urlencoded", "ipv4=x", ""}, kFails},
      {{"POST", "application/x-www-form-urlencoded x", "ipv4=x", ""}, kFails},
      {{"POST", "application/x-www-form-urlencoded; charset", "ipv4=x", ""}, kFails},
      {{"POST", "application/x-www-form-urlencoded; charset=", "ipv4=x", ""}, kFails},
      {{"POST", "application/x-www-form-urlencoded; charset=\"utf-8", "ipv4=x", ""}, kFails},
      {{"POST", "application/x-www-form-urlencoded; a=b c", "ipv4=x", ""}, kFails},
      {{"POST", "multipart/form-data; boundary", "ipv4=x", ""}, kFails},
      {{"POST", kForm, kOverLimit, ""}, kFails},
      {{"POST", "text/plain", kOverLimit, ""}, ""},  // an unread body cannot be too large
      {{"GET", {}, "", "ipv4=10.0.0.1;x=1"}, kFails},
      {{"POST", kForm, "ipv4=x;", ""}, kFails},
      {{"POST", kForm, "a=1&b;", "ipv4=q"}, kFails},
      {{"GET", {}, "", "ipv4=%zz"}, kFails},
      {{"GET", {}, "", "ipv4=%4"}, kFails},
      {{"GET", {}, "", "ipv4=x&y=%"}, kFails},
      {{"GET", {}, "", "%g1=x"}, kFails},
  };
  for (const auto& c : cases) {
    // New for each case, so a Content-Type from the case before cannot linger.
    http::Fields fields;
    auto form = parseForm(makeRequest(c.in, fields), kConvertForm);
    // The body is cut to 40 characters, or a failure with kOverLimit would print all of it.
    const std::string label =
        std::string(c.in.method) + " " + std::string(c.in.contentType.value_or("(none)")) +
        " body=" + std::string(c.in.body.substr(0, 40)) + " query=" + std::string(c.in.query);
    if (!c.ipv4) {
      ASSERT_FALSE(form.has_value()) << label;
      // A bad media type, a body over the limit and broken pairs all give the same message.
      EXPECT_EQ(form.error().message, "Ungültiges Formular");
      continue;
    }
    ASSERT_TRUE(form.has_value()) << label;
    EXPECT_EQ(form->ipv4, *c.ipv4) << label;
  }
}

// Every field a page asks for is filled from the same walk of the pieces, each with its own
// first value, whatever order the pieces come in and however often a name is asked for.
TEST(WebForm, FillsEachFieldAskedForWithItsOwnFirstValue) {
  struct RangeForm {
    std::string start, end, again, other;
  };
  // "start" is listed twice with different members, so one piece has to fill both.
  constexpr std::array<FormField<RangeForm>, 4> kFields = {{
      {"start", &RangeForm::start},
      {"end", &RangeForm::end},
      {"start", &RangeForm::again},
      {"other", &RangeForm::other},
  }};
  http::Fields fields;
  // The x piece matches no entry and is skipped. "start=a" comes before "start=b" and before the
  // query's "start=q", so both start members get "a", while other is found only in the query,
  // where "o+p" decodes to "o p".
  const auto form = parseForm(
      makeRequest({"POST", kForm, "x=%41&end=%3Cb%3E&start=a&start=b", "start=q&other=o+p"},
                  fields),
      kFields);
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->start, "a");
  EXPECT_EQ(form->end, "<b>");
  EXPECT_EQ(form->again, "a");
  EXPECT_EQ(form->other, "o p");
}

TEST(WebForm, ReadsTenMebibytesOnlyForUrlencodedBodies) {
  const struct {
    Input in;
    http::BodyStatus status;
  } cases[] = {
      {{"POST", kForm, "", ""}, http::BodyStatus::read},
      {{"PUT", "APPLICATION/x-www-form-urlencoded; charset=utf-8", "", ""}, http::BodyStatus::read},
      {{"PATCH", kForm, "", ""}, http::BodyStatus::read},
      {{"GET", kForm, "", ""}, http::BodyStatus::unread},
      {{"HEAD", kForm, "", ""}, http::BodyStatus::unread},
      {{"POST", "multipart/form-data; boundary=x", "", ""}, http::BodyStatus::unread},
      {{"POST", {}, "", ""}, http::BodyStatus::unread},
      {{"POST", "application/x-www-form-urlencoded; x", "", ""}, http::BodyStatus::badMediaType},
  };
  for (const auto& c : cases) {
    http::Fields fields;
    const auto request = makeRequest(c.in, fields);
    // Asks for the plan itself, since the bodies here are empty and could not show whether one
    // would be read.
    const auto plan = http::planBody(formPolicy(), request);
    EXPECT_EQ(plan.status, c.status) << c.in.method << " " << c.in.contentType.value_or("(none)");
    // A limit goes with a body that is read; for an unread one or a bad media type it is 0.
    EXPECT_EQ(plan.limit, plan.status == http::BodyStatus::read ? kLimits.bodies.form : 0);
  }
}

}  // namespace
}  // namespace mapper::web
