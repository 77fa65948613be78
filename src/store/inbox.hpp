// The records of the inbox: the reader whose read marks count, and a page of
// submissions with the flag of each that is new for that reader. The
// operations are methods of `Store` (store.hpp), defined in inbox.cpp over
// the table `submission_reads`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/submissions.hpp"

namespace velmora::store {

/// Whose read marks count: "u:" and an account id, or "t:" and an API token
/// id, with the creation time of that account or token.
struct Reader {
  std::string Key;
  /// Unix seconds; only what was received from then on can be new.
  std::int64_t Since = 0;
};

/// One page of the inbox and the number of all matches.
struct InboxList {
  std::vector<Submission> Items;
  /// Whether each item, in the same order, is new for the reader.
  std::vector<bool> Unread;
  std::int64_t Total = 0;
};

}  // namespace velmora::store
