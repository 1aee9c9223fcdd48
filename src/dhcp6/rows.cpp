#include "dhcp6/rows.hpp"

#include "convert/ipv4.hpp"
#include "text/ascii.hpp"
#include "text/code_points.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <optional>

namespace mapper::dhcp6 {

namespace {

// Byte offset of the code point at `index` (counted from 0), or nothing past the end.
std::optional<std::size_t> codePointOffset(std::string_view text, std::size_t index) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (i >= length) return std::nullopt;
    U8_FWD_1(bytes, i, length);
  }
  return static_cast<std::size_t>(i);
}

// "172.16." followed by code points 3 and 4 of the hostname, ".", and the rest; nothing when
// the hostname has fewer than four code points and so no third octet to give.
void appendDerivedIPv4(std::string& out, std::string_view hostname) {
  const auto third = codePointOffset(hostname, 2);
  const auto fourth = codePointOffset(hostname, 4);
  if (!third || !fourth) return;
  const auto base = octetsRaw("172.16.0.0");
  out.append(base[0]).append(".").append(base[1]).append(".");
  out.append(hostname.substr(*third, *fourth - *third)).append(".");
  out.append(hostname.substr(*fourth));
}

bool nameCharacters(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return text::isAsciiLetter(c) || text::isAsciiDigit(c) || c == '.' || c == '-' || c == '_';
  });
}

// PowerShell's argument mode reads such a word as exactly its text: a leading letter rules out
// a number, a parameter name ("-") and every expression, and none of its characters is special.
bool bareHostname(std::string_view text) {
  return !text.empty() && text::isAsciiLetter(text.front()) && nameCharacters(text);
}

// Hex pairs joined by "-" or ":", at least two of them, since a lone pair such as 12 or 1d is
// a number. A number ends only where a token must end and an exponent's sign is the only "-" it
// holds, so 1e-05 and 1e-0d, which would arrive as 1E-05 and 1, are the words left to quote.
bool bareDuid(std::string_view text) {
  if (text.size() < 5 || text.size() % 3 != 2) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool ok =
        i % 3 == 2 ? text[i] == '-' || text[i] == ':' : text::hexDigitValue(text[i]) >= 0;
    if (!ok) return false;
  }
  return !(text::isAsciiDigit(text[0]) && (text[1] == 'e' || text[1] == 'E') && text[2] == '-');
}

// PowerShell ends a single-quoted string at any of these, so each one inside it is doubled.
bool isQuote(char32_t c) {
  return c == U'\'' || (c >= U'\u2018' && c <= U'\u201B');
}

// Appends the parts, joined, as one command argument: as they are when `bare`, otherwise as a
// single-quoted literal. A character that must not stand raw in a pasted line is built by
// [char] instead, which makes the argument a parenthesised concatenation such as
// ('PC1015' + [char]0x08 + '; calc #.lan'); it starts with a literal, even '', so that "+"
// joins strings rather than adding numbers. Handling part by part equals handling the joined
// text: every part boundary here touches an ASCII "." that no code point spans.
void appendArgument(std::string& out, std::initializer_list<std::string_view> parts, bool bare) {
  if (bare) {
    for (std::string_view part : parts) out.append(part);
    return;
  }
  const std::size_t start = out.size();
  bool inLiteral = true;
  bool built = false;
  out.push_back('\'');
  for (std::string_view part : parts) {
    for (std::size_t i = 0; i < part.size();) {
      const text::CodePoint c = text::codePointAt(part, i);
      if (c.mustEscape) {
        out.append(inLiteral ? "' + [char]0x" : " + [char]0x");
        text::appendHex(out, c.value, c.value < 0x100 ? 2 : 4);
        inLiteral = false;
        built = true;
      } else {
        if (!inLiteral) out.append(" + '");
        inLiteral = true;
        out.append(part.substr(i, c.length));
        if (isQuote(c.value)) out.append(part.substr(i, c.length));
      }
      i += c.length;
    }
  }
  if (inLiteral) out.push_back('\'');
  if (built) {
    out.insert(start, 1, '(');
    out.push_back(')');
  }
}

}  // namespace

std::array<std::string_view, 4> octetsRaw(std::string_view text) {
  std::array<std::string_view, 4> parts;
  for (std::size_t k = 0; k < 3; ++k) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) {
      parts[k] = text;
      return parts;
    }
    parts[k] = text.substr(0, dot);
    text.remove_prefix(dot + 1);
  }
  parts[3] = text;
  return parts;
}

void DhcpHelperFunc(const Settings& settings, std::string_view hostname, std::string_view duid,
                    ClientValues& values) {
  values.CalculatedIPv4.clear();
  appendDerivedIPv4(values.CalculatedIPv4, hostname);
  // embedIPv4's rule, appended to the reused buffer instead of returned as a new string.
  values.CalculatedIPv6.clear();
  if (const auto address = parseIPv4(values.CalculatedIPv4))
    appendEmbedded(values.CalculatedIPv6, settings.ulaPrefix, *address);
  values.NameArgument.clear();
  appendArgument(values.NameArgument, {hostname, ".", settings.dhcpDomain},
                 bareHostname(hostname) && nameCharacters(settings.dhcpDomain));
  values.DuidArgument.clear();
  appendArgument(values.DuidArgument, {duid}, bareDuid(duid));
}

void appendCommand(std::string& out, const payloadHelper& row) {
  out.append("Add-DhcpServerv6Reservation -ComputerName ").append(row.DhcpServer);
  out.append(" -Prefix ").append(row.Dhcp6Scope);
  out.append(" -IPAddress ").append(row.CalculatedIPv6);
  out.append(" -ClientDuid ").append(row.DuidArgument);
  out.append(" -Iaid ").append(row.IAID);
  out.append(" -Name ").append(row.NameArgument);
  out.append(" -Description \"Auto-reserved after rollout\"");
}

std::string_view firstDuid(const payload& client) {
  return client.DUIDs.empty() ? std::string_view() : std::string_view(client.DUIDs[0]);
}

Dhcp6Rows::Dhcp6Rows(const Settings& settings, std::span<const SortedClient* const> clients)
    : clients_(clients), settings_(settings) {
  row_.DhcpServer = settings.dhcpServer;
  row_.Dhcp6Scope = settings.ulaPrefix;
}

const payloadHelper* Dhcp6Rows::next() {
  for (; client_ < clients_.size(); ++client_, iaid_ = 0) {
    const payload& client = *clients_[client_]->client;
    if (iaid_ == client.IAIDs.size()) continue;
    if (iaid_ == 0) {
      const std::string_view duid = firstDuid(client);
      DhcpHelperFunc(settings_, client.Hostname, duid, values_);
      row_.Hostname = client.Hostname;
      row_.DUID = duid;
      row_.CalculatedIPv4 = values_.CalculatedIPv4;
      row_.CalculatedIPv6 = values_.CalculatedIPv6;
      row_.NameArgument = values_.NameArgument;
      row_.DuidArgument = values_.DuidArgument;
    }
    const auto end = std::to_chars(digits_, digits_ + sizeof digits_, client.IAIDs[iaid_++]).ptr;
    row_.IAID = std::string_view(digits_, static_cast<std::size_t>(end - digits_));
    return &row_;
  }
  return nullptr;
}

}  // namespace mapper::dhcp6
