// The tables and settings that a backup archive carries, in the archive's
// order. The archive itself is written by the server (server/backup/); the
// store reads the tables for it (backup.cpp).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace velmora::store {

/// The tables of every archive, parents before children.
inline constexpr std::array<std::string_view, 16> BackupTables = {
    "themes",        "fonts",         "image_folders", "images",     "field_types", "forms",
    "form_versions", "stat_counts",   "flow_nodes",    "flows",      "flow_kv",     "polls",
    "poll_log",      "booking_pages", "booking_log",   "sched_stats"};

/// The tables that an archive with submissions adds after `BackupTables`.
inline constexpr std::array<std::string_view, 5> SubmissionTables = {
    "submissions", "submission_files", "submission_log", "poll_votes", "bookings"};

/// The settings an archive carries, in the order they are read. Sign-in
/// settings, the admin switch and the submit secret belong to the instance,
/// never to its content.
inline constexpr std::array<std::string_view, 2> backupSettings = {"connections", "smtp"};

/// The tables whose rows keep their ids across a restore, so that form keys,
/// date-finding links, booking-page addresses and what hangs on them stay
/// valid; reconciled in this order.
inline constexpr std::array<std::string_view, 3> keyedTables = {"forms", "polls", "booking_pages"};

/// The archived rows of a restore by table, each row a map from column name
/// to value as decoded.
using RestoreSet = std::map<std::string, std::vector<boost::json::object>, std::less<>>;

class Tx;

/// The column names of a table as the database reports them now.
std::set<std::string, std::less<>> tableColumns(Tx& tx, std::string_view table);

/// The folder rows reordered so that every folder follows its parent; rows
/// whose parent is missing or that form a cycle come last, in archive order.
std::vector<const boost::json::object*> parentsFirst(const std::vector<boost::json::object>& rows);

/// Whether `table` is one of the two lists: only such names may be placed
/// into statement texts.
bool isBackupTable(std::string_view table);

}  // namespace velmora::store
