// The schema scripts of the database, in the order they are applied. Applying
// them (and recording the version) is `Store::migrate` in store.cpp.
#pragma once

#include <array>
#include <string>
#include <string_view>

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

}  // namespace velmora::store
