// The schema scripts of the database, in the order they are applied. Applying
// them (and recording the version) is `Store::migrate` in store.cpp.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::store {

/// The 30 schema scripts; script n is entry n - 1. Each runs as one unit and
/// may hold several statements. A database at version n has run the first n.
extern const std::array<std::string_view, 30> migrations;

/// The structures the store keeps beside the schema so that its answers do
/// not grow with the data: the number of submissions per form and the
/// id-shaped texts that answers hold (`submission_id_refs`), both kept by
/// triggers, a covering index of the statistics counters, and the indexes
/// that count each workflow's failed runs and dead jobs for its list, and
/// the indexes of the places taken on a booking page's upcoming dates and
/// of its booked dates in calendar order. Every
/// row follows from the tables, so none of it belongs in a backup, and a
/// restore that refills the tables refills it through the same triggers. Applied once, in one
/// transaction, to a database at the last schema script (`derivedTable` tells
/// whether it has been).
extern const std::string derivedScript;
/// The table whose presence tells that `derivedScript` has run.
extern const std::string_view derivedTable;

/// The sums of every date finding, kept by triggers on `poll_votes` in the
/// transaction of each vote, change and deletion: its number of votes
/// (`poll_vote_counts`) and, per date id, the votes that answered "yes" and
/// "maybe" (`poll_sums`; a row whose count fell to 0 goes). A restore that
/// refills the votes refills the sums through the same triggers.
extern const std::string pollSumsScript;
/// The places taken per booked date of every booking page
/// (`booking_sums`), kept by triggers on `bookings` in the transaction of
/// each booking, move, cancellation and deletion; a restore refills them
/// through the same triggers.
extern const std::string_view bookingSumsScript;
/// The change stamp of the votes of every date finding
/// (`poll_vote_counts.changed`), moved by triggers on `poll_votes` with every
/// vote cast, changed or deleted: Unix milliseconds, and always past the one
/// before, so that an answer made from the votes can be kept for as long as
/// the stamp stays.
extern const std::string_view pollChangesScript;
/// The change stamp of the bookings of every booking page
/// (`booking_changes.changed`), moved by triggers on `bookings` with every
/// booking made, moved, cancelled or deleted, in its transaction: Unix
/// milliseconds, always past the one before, so that what is made from a
/// page's bookings can be kept for as long as the stamp stays.
extern const std::string_view bookingChangesScript;
/// The index that finds expired sessions without reading them all.
extern const std::string_view sessionExpiryScript;

/// One group of kept structures: the name of a table or index that tells
/// whether it has been applied, and its script.
struct DerivedStep {
  std::string_view marker;
  std::string_view script;
};
/// Every group of kept structures in the order they are applied.
const std::vector<DerivedStep>& derivedSteps();

}  // namespace velmora::store
