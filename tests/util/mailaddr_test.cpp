/*
 * Checks the parser that takes one mailbox, as people write it in a mail header, and returns the
 * bare address. Display names, comments and outer white space are dropped. Lists, unclosed
 * brackets or quotes, misplaced dots, control bytes and invalid UTF-8 are refused as a whole, with
 * no attempt to save a part.
 */
#include "util/mailaddr.hpp"

#include <gtest/gtest.h>

namespace velmora::util {
namespace {

TEST(ParseMailbox, Table) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  // Spaces around the "@" are dropped, but one inside the domain is an error. Line breaks are
  // refused wherever they stand, even between name and address: copied into a header, the text
  // after one would be read as a header of its own, as the "Bcc" row shows.
  const Case cases[] = {
      {"ann@example.org", "ann@example.org"},
      {"  ann@example.org\t", "ann@example.org"},
      {"Ann Lee <ann@example.org>", "ann@example.org"},
      {"<ann@example.org>", "ann@example.org"},
      {"\"Lee, Ann\" <ann@example.org>", "ann@example.org"},
      {"John Q. Public <jqp@example.org>", "jqp@example.org"},
      {"ann@example.org (office)", "ann@example.org"},
      {"(a (nested) comment) Ann <ann@example.org> (x)", "ann@example.org"},
      {"first.last+tag@sub.example.org", "first.last+tag@sub.example.org"},
      {"ann @ example.org", "ann@example.org"},
      {"ann@[192.0.2.1]", "ann@[192.0.2.1]"},
      // A quoted local part stays quoted only when it must.
      {"\"ann\"@example.org", "ann@example.org"},
      {"\"ann lee\"@example.org", "\"ann lee\"@example.org"},
      {"\"a\\\"b\"@example.org", "\"a\\\"b\"@example.org"},
      {"Jörg <jörg@bücher.example>", "jörg@bücher.example"},
      {"", std::nullopt},
      {"nope", std::nullopt},
      {"ann@", std::nullopt},
      {"@example.org", std::nullopt},
      {"ann..lee@example.org", std::nullopt},
      {".ann@example.org", std::nullopt},
      {"ann@example..org", std::nullopt},
      {"ann@example.org.", std::nullopt},
      {"Ann <ann@example.org", std::nullopt},
      {"ann@example.org>", std::nullopt},
      {"ann@example.org, bob@example.org", std::nullopt},
      {"ann@example.org bob@example.org", std::nullopt},
      {"Ann (open <ann@example.org>", std::nullopt},
      {"\"open <ann@example.org>", std::nullopt},
      {"ann@exa mple.org", std::nullopt},
      {"ann@example.org\r\nBcc: eve@example.org", std::nullopt},
      {"Ann\r\n <ann@example.org>", std::nullopt},
      {"\"ann\nlee\"@example.org", std::nullopt},
      {"ann\x01@example.org", std::nullopt},
      {"ann\xff@example.org", std::nullopt},
      {"ann@[192.0.2.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A refusal is nullopt, which differs from an empty string.
    EXPECT_EQ(parseMailbox(c.in), c.want);
  }
}

}  // namespace
}  // namespace velmora::util
