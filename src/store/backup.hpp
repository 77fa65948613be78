// The tables and settings that a backup archive carries, in the archive's
// order. The archive itself is written by the server (server/backup/); the
// store reads the tables for it (backup.cpp).
#pragma once

#include <array>
#include <string_view>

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

/// Whether `table` is one of the two lists: only such names may be placed
/// into statement texts.
bool isBackupTable(std::string_view table);

}  // namespace velmora::store
