// The example statistics: today's figures made the way visitors make them,
// and 42 past days of counter rows generated here and brought in through a
// backup restore, since the live counters only ever count the current day.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "seed/client.hpp"

namespace velmora::seed {

/// The one source of every example figure. The engine is fixed and the
/// draws are written out here rather than taken from the standard
/// distributions, whose results differ between library implementations:
/// so every build and every install gives the same figures.
class Draws {
 public:
  explicit Draws(std::uint64_t seed = 42) : engine_(seed) {}

  /// A uniform draw in [0, 1): the top 53 bits of one engine output.
  double u() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  /// A uniform whole number from 0 to k - 1, from one draw u.
  int pick(int k);
  /// 0 for x <= 0 without a draw; else the whole part of x, plus 1 when a
  /// draw u falls below its fraction.
  std::int64_t randRound(double x);

 private:
  std::mt19937_64 engine_;
};

/// Nearest whole number, halves away from zero; no draw.
std::int64_t nearest(double x);

/// The dimensions of one simulated visitor.
struct Dims {
  std::string device;
  std::string site;
  std::string source;
  std::string campaign;
};

/// A visitor of a booking page or date finding: the device drawn, the site
/// kept in 4 of 10, source and campaign kept when a draw falls below `p`.
Dims pickDims(Draws& g, std::string site, std::string source, std::string campaign, double p);

/// One field of a form step as the statistics read it.
struct seedField {
  std::string id;
  std::string type;
  bool required = false;
};

struct seedStep {
  std::string id;
  std::vector<seedField> fields;
};

/// The steps of a published definition.
std::vector<seedStep> stepsOf(const boost::json::value& definition);

/// The form statistics rows of one form and one past day, `back` days
/// before today.
std::vector<boost::json::object> statHistoryDay(std::int64_t formID, std::int64_t version,
                                                std::chrono::sys_days day, int back, Draws& g,
                                                double base, const std::vector<seedStep>& steps,
                                                bool partial);

/// Twelve visits of today through the public form road; returns 12.
int statVisitsToday(Client& c, const std::string& key, std::int64_t version,
                    const std::vector<seedStep>& steps, Draws& g);

/// The scheduling statistics rows of every booking page and date finding
/// for the `days` days before `today`.
std::vector<boost::json::object> schedHistory(Client& c, int days, std::chrono::sys_days today,
                                              Draws& g);

/// Downloads a backup with submissions, appends the rows to its two
/// statistics tables and restores it.
void statRestore(Client& c, const ZipCodec& zip, const std::vector<boost::json::object>& formRows,
                 const std::vector<boost::json::object>& schedRows);

/// The whole step: skipped when the 42 days before today show any view.
void seedStats(Client& c, const ZipCodec& zip);

}  // namespace velmora::seed
