#pragma once
// The converter pages, single and range: their templates prepared once at start, and the
// handlers that render them.

#include "error/error.hpp"
#include "http/router.hpp"
#include "settings/settings.hpp"
#include "template/template.hpp"

#include <expected>
#include <string>

namespace mapper::web {

struct ConverterPages {
  templating::Template single;
  templating::Template range;
};

// Parses both templates; the error text names the template and the fault.
std::expected<ConverterPages, Error> prepareConverterPages();

// The page handlers for the route table; everything passed in must outlive them.
struct ConverterHandlers {
  http::Handler single;   // the empty form, any method
  http::Handler convert;  // the form's "ipv4" converted, or the error under the form
  http::Handler range;    // GET the empty form, POST the table or the error, others 405
};
ConverterHandlers converterHandlers(const settings::Settings& settings,
                                    const ConverterPages& pages);

// The settings the range page's netsh commands need and that are not set, by name and joined by
// ", ", empty when none: a command without its scope reads the next word as one and fails. The
// server may stay empty (netsh then acts on the computer it runs on), and so may the domain,
// which leaves a name such as "PC0105.".
std::string missingNetshSettings(const settings::Settings& settings);

}  // namespace mapper::web
