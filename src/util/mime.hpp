// The transfer encodings of Internet mail: RFC 2047 encoded words for header
// texts, RFC 2045 quoted-printable for bodies and Base64 in lines for
// attachments. Composing whole messages is the mail area's work.
#pragma once

#include <string>
#include <string_view>

namespace velmora::util {

/// A header text in RFC 2047 "Q" encoding with the charset "utf-8". A text of
/// printable ASCII, spaces and tabs only comes back unchanged; any other text
/// becomes encoded words of at most 75 characters each, separated by one
/// space, with no UTF-8 character split between two words.
std::string qEncodeHeader(std::string_view text);

/// RFC 2045 quoted-printable of a text whose line breaks are CR LF: they stay
/// CR LF line breaks, and every other CR or LF byte is encoded. Output lines
/// have at most 76 characters; longer ones are cut with soft line breaks.
std::string quotedPrintable(std::string_view text);

/// Standard Base64 with padding in lines of 76 characters, each followed by
/// CR LF; no data gives one empty line.
std::string base64Lines(std::string_view data);

}  // namespace velmora::util
