#pragma once
// Small text helpers shared by the logger, the UI and the printers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vek::base {

// Double-quoted form with backslash escapes for quotes, backslashes and control
// characters; printable UTF-8 stays as it is, bytes of invalid UTF-8 become \xNN.
std::string Quote(std::string_view text);

// The shortest decimal form of `d` that reads back as the same double; an exponent
// ("1e+06", "1.5e-05") is used when the decimal exponent is below -4 or at least 6.
std::string FormatDouble(double d);

// Percent-encodes everything but the unreserved characters of RFC 3986 (letters, digits,
// "-", ".", "_", "~").
std::string QueryEscape(std::string_view text);

std::string TrimSpace(std::string_view text);
std::string ToLower(std::string_view text);

// The code point at `s[i]` into `cp` and the length of its UTF-8 sequence, or 0 when the bytes
// there are not valid UTF-8 (overlong forms, surrogates and code points past U+10FFFF too).
std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t& cp);
bool IsValidUTF8(std::string_view s);
// `text` safe to show on a terminal or write to a log: control characters (C0, DEL and the C1
// range, which can move the cursor, erase a line or set a window's title) as \xNN or \uNNNN, and
// bytes that are not UTF-8 as \xNN; everything else as it is.
std::string EscapeControl(std::string_view text);

// The parts of `text` between the separators, empty ones included: "a..b" gives a, "", b;
// "" gives one empty part. The parts view `text`.
std::vector<std::string_view> Split(std::string_view text, char separator);

// The ways a secret may stand in a text: as it is, JSON-escaped (also with <, > and & as
// \u00XX), percent-encoded (upper- and lower-case hex digits), escaped for a double-quoted env
// file value (\\, \" and \$), with compose's "$$" for "$" and, from six characters on, in Base64
// (standard and URL-safe, padded and not); each form once.
std::vector<std::string> SecretForms(const std::string& secret);

// `text` with every occurrence of each form (SecretForms) of each non-empty secret replaced by
// "***", longer forms first (so that one holding another is masked whole).
std::string MaskEach(std::string text, std::vector<std::string> secrets);

// Base64 with "-" and "_" for "+" and "/", padded with "=".
std::string Base64URL(std::string_view data);
// Edits (insert, delete, replace) from one word to the other.
std::size_t EditDistance(std::string_view a, std::string_view b);
// The host[:port] of a URL, without a user ("https://u@reg.example:5000/x" -> "reg.example:5000");
// a text without a scheme is taken as starting with it.
std::string HostAndPort(std::string_view url);
// The host alone, an IPv6 address without its brackets ("https://[::1]:8443" -> "::1").
std::string HostOf(std::string_view url);
// "512 MiB", "1.4 GiB": a size as an operator reads it.
std::string ByteSize(std::uint64_t bytes);

}  // namespace vek::base
