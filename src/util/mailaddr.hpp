// Reading one e-mail address as a person writes it in a header: a bare address
// ("ann@example.org") or a display name with the address in angle brackets
// ("Ann Lee <ann@example.org>"), comments and quoted strings allowed, UTF-8
// welcome in names and addresses. What is kept is the bare address, written in
// the form SMTP commands and headers accept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::util {

/// The bare address of a text that holds exactly one mailbox, or nothing when
/// it holds anything else (no "@", a missing part, stray characters, a second
/// address, an unclosed comment or quote, a line break). A local part that is
/// not a dot-atom comes back as one quoted string; a domain literal keeps its
/// brackets. Line breaks are never accepted, not even as folding, so a result
/// is always safe for one header line or one SMTP command.
std::optional<std::string> parseMailbox(std::string_view text);

}  // namespace velmora::util
