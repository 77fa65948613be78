// The example content that visitors meet: seven forms in every state, four
// date findings with votes and a fixed date, and ten submissions sent as a
// browser sends them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "seed/client.hpp"
#include "seed/images.hpp"

namespace velmora::seed {

// ---- Forms ----

/// A change of a form definition, made in place.
using DefChange = std::function<void(boost::json::object&)>;

/// One example form: its definition and how far it is published.
struct seedForm {
  std::string key;
  std::string name;
  std::string theme;  ///< an example theme's name, or ""
  boost::json::object def;
  bool publish = false;
  std::vector<DefChange> versions;  ///< each published as the next version
  DefChange afterPublish;           ///< left unpublished; may be empty
};

/// Every visitor text of the engine's English table but "custom_error",
/// with `overrides` on top.
boost::json::object texts(const TextTable& english, const boost::json::object& overrides);

/// The seven example forms, built anew.
std::vector<seedForm> seedFormList(const TextTable& english);

/// Creates the missing example forms and publishes them.
void seedForms(Client& c, const NameIDs& themes, const NameIDs& files, const TextTable& english);

// ---- Date findings ----

/// The base days of the example findings, as calendar days: F is the first
/// Friday at or after the day two weeks from now, S the Saturday after it.
struct PollDays {
  std::chrono::sys_days F;
  std::chrono::sys_days S;
};

/// F and S for `now`, read in the server's local time.
PollDays pollDates(std::chrono::system_clock::time_point now);

struct seedVote {
  std::string name;
  std::string email;
  std::string comment;
  /// Date index (from 0, in the order of the finding's dates) to "yes" or
  /// "maybe".
  std::vector<std::pair<int, std::string>> answers;
  /// Answers of the attached form by field id; null for none.
  boost::json::value form;
};

struct seedPoll {
  std::string name;
  std::string description;
  std::string location;
  std::string lang;
  std::string theme;
  std::string password;
  std::string visibility;
  std::string form;
  bool maybe = false;
  boost::json::array slots;
  std::vector<seedVote> votes;
  std::string voteUntil;
  int fix = 0;  ///< the date (from 1) fixed after the votes; 0 for none
};

/// The four example findings with dates counted from `days`.
std::vector<seedPoll> seedPollList(const PollDays& days);

/// Creates the missing findings and opens them; the returned continuation
/// casts their votes and fixes the board meeting, once the start tokens are
/// old enough.
std::function<void()> seedPolls(Client& c, const NameIDs& themes);

// ---- Submissions ----

/// A file sent with a submission.
struct Upload {
  std::string field;
  std::string name;
  std::string data;
};

/// What the public form road answered to one submission.
struct Sent {
  std::string id;
  std::string token;  ///< only for a partial save
};

/// One submission as a visitor's page posts it.
Sent postSubmission(Client& c, std::int64_t version, const std::string& started,
                    const std::string& key, const boost::json::object& answers,
                    const boost::json::value& hidden, const boost::json::value& utm,
                    const std::vector<Upload>& files, bool partial, int step);

/// Sends the example submissions to the forms that have none.
void seedSubmit(Client& c);

// ---- Booking pages ----

/// The first Tuesday at least two days after the day of `now` on the
/// server's wall clock, plus `n` weeks.
std::chrono::sys_days tuesday(std::chrono::system_clock::time_point now, int n);

/// The 31 December of the party: this year's, unless its 18:00 on the
/// server's wall clock has passed already.
std::chrono::sys_days partyEvening(std::chrono::system_clock::time_point now);

/// One public booking of the example pages.
struct seedBooking {
  std::string typ;
  std::string slot;
  std::string name;
  std::string email;

  /// Books as a visitor's page does: the funnel events of the option, then
  /// the booking under the page's start token.
  void book(Client& c, const std::string& pageKey, const std::string& started) const;
};

/// Creates "Trainings" unless it exists; the continuation books on it.
std::function<void()> seedBookings(Client& c);
/// Creates "Recruiting – Frontend developer" unless it exists; the
/// continuation books on it.
std::function<void()> seedRecruiting(Client& c);
/// Creates "New Year's Eve party" unless it exists.
void seedParty(Client& c);

}  // namespace velmora::seed
