#pragma once
// How client text goes into a PowerShell command or comment that an administrator pastes: what
// may stand bare, what becomes a single-quoted literal, which characters are built by [char]
// expressions instead, and how text is written into a comment so that it cannot end it. The
// one place that decides it, so the page, the script and the CSV cannot disagree.

#include <string>
#include <string_view>

namespace mapper::dhcp6 {

// The -Name argument for hostname "." domain: as it is when PowerShell reads it as exactly that
// text, otherwise one single-quoted literal, or an expression building the text when it holds a
// control character, so pasting the command can never run anything a client sent nor let a
// console act on it.
void appendNameArgument(std::string& out, std::string_view hostname, std::string_view domain);

// The -ClientDuid argument, by the same rule.
void appendDuidArgument(std::string& out, std::string_view duid);

// Client text in a comment line, written so that it cannot end the line or, pasted into a block
// comment, end that comment either.
void appendCommentText(std::string& out, std::string_view text);

// Whether the text holds none of the characters an argument builds with [char], CR and LF
// apart: controls and bidi controls, which a terminal acts on or which change how a line reads.
bool standsRaw(std::string_view text);

}  // namespace mapper::dhcp6
