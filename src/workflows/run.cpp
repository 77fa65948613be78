/*
 * Indexes a graph's nodes and wires, delivers messages from node to node until none is pending,
 * and gathers what happened into a Result. Engine::Execute fills the lookup tables of one Run
 * object, calls the host's Setup hook and hands the start message to exec. Each turn of exec takes
 * one due delivery, runs its node and turns the returned outputs into new deliveries along the
 * wires. A node's exception becomes an error and a Failure, and the other branches go on. The
 * tables must be complete before exec starts, and waiting joins are reported after it ends.
 */
#include "workflows/run.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "apierr/error.hpp"
#include "util/quote.hpp"
#include "workflows/errors.hpp"

namespace velmora::workflows {
namespace {

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A message waiting for a node; `at` is the earliest time it may run (the
// clock's zero for at once).
// `in` is the preview of `msg` when the step that sent it already wrote it.
struct Delivery {
  // Not owned: it points to the start node or into the graph, so the nodes must stay in place
  // until the run is over.
  const Node* node;
  Msg msg;
  Clock::time_point at;
  std::optional<std::string> in{};
};

// "1.5" from 1500 at scale 1000: the integer part and the fraction without
// trailing zeros.
std::string scaled(std::uint64_t v, std::uint64_t scale) {
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  // A zero fraction leaves here, so the digits below hold a non-zero one and the trimming loop
  // stops before the string is empty.
  if (frac == 0) return out;
  int width = 0;
  for (std::uint64_t s = scale; s > 1; s /= 10) ++width;
  std::string digits = std::to_string(frac);
  // Leading zeros carry the place value: 1050 at scale 1000 gives the fraction 50, padded to "050"
  // and trimmed to "05", so "1.05" and not "1.5". The scale must be a power of ten.
  digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

// ---- small helpers ----

std::string Truncate(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  // The limit counts bytes, and the mark comes on top of it, so a cut text is longer than n.
  std::string out(text.substr(0, n));
  out += " \u2026";
  return out;
}

std::string preview(const boost::json::value& v) {
  return Truncate(JSONText(v).value_or(""), kMaxPreviewBytes);
}

std::string compactDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  // Negating in unsigned arithmetic also works for the smallest int64 value, whose magnitude does
  // not fit the signed type.
  const std::uint64_t u =
      n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out = n < 0 ? "-" : "";
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < 1'000) return out + std::to_string(u) + "ns";
  if (u < 1'000'000) return out + scaled(u, 1'000) + "\u00b5s";
  if (u < kSecond) return out + scaled(u, 1'000'000) + "ms";
  const std::uint64_t secs = u / kSecond;
  const std::uint64_t hours = secs / 3600;
  const std::uint64_t minutes = secs / 60 % 60;
  // Once hours are written the minutes follow even when zero: 3601.5 s gives 1 hour, 0 minutes and
  // a rest of 1.5 s, so "1h0m1.5s".
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + scaled(secs % 60 * kSecond + u % kSecond, kSecond) + "s";
}

std::chrono::nanoseconds delayOf(const Node& n) {
  const boost::json::value* v = n.Config.if_contains("seconds");
  const std::optional<double> secs = ToNumber(v);
  // NaN needs its own test: it compares false with 0 and would otherwise reach the integer cast,
  // which is undefined for it.
  if (!secs || std::isnan(*secs) || *secs < 0) return std::chrono::seconds(1);
  const double ns = *secs * 1e9;
  // 2^63 is the first value beyond int64, so larger delays and infinity become the longest
  // duration; deadlineAfter then keeps the sum within the clock's range.
  if (ns >= 0x1p63) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

std::string Result::Summary() const {
  if (!Response) return {};
  return fmt::format("HTTP {}\n{}", Response->Status, Truncate(Response->Body, kMaxSummaryBytes));
}

// ---- the run ----

Run::Run(const workflows::Engine& engine, const RunOptions& options, workflows::Context context)
    : e(engine), opts(options), ctx(std::move(context)), App(options.App) {}

FetchResult Run::Fetch(const std::string& method, const std::string& url,
                       const std::map<std::string, std::string>& headers,
                       const std::optional<std::string>& body) const {
  if (!opts.Fetch) throw std::runtime_error("HTTP requests are not available");
  return opts.Fetch(ctx, method, url, headers, body);
}

void Run::Log(std::string_view level, const Node* node, std::string_view message) {
  // The notice is added together with the 500th entry, so a size of 501 marks the log as closed
  // and later calls leave at once.
  if (logs.size() > kMaxLogs) return;
  const std::int64_t now = unixMillis();
  logs.push_back(workflows::Log{.Level = std::string(level),
                                .Node = node ? node->ID : std::string(),
                                .Label = node ? e.Label(*node) : std::string(),
                                .Message = Truncate(message, kMaxLogBytes),
                                .Time = now});
  if (logs.size() == kMaxLogs) {
    logs.push_back(workflows::Log{
        .Level = "warn",
        .Node = "",
        .Label = "",
        .Message = fmt::format("\u2026 further output discarded (max. {})", kMaxLogs),
        .Time = now});
  }
}

std::int64_t Run::joinCount(const Node& n) const {
  const std::int64_t count = n.Num("count", 0);
  if (count >= 1) return count;
  const auto it = incoming.find(n.ID);
  // The table has entries just for nodes with a usable wire. With no count set, three such wires
  // mean three messages, and a node without an entry waits for one.
  return it == incoming.end() ? 1 : std::max<std::int64_t>(it->second, 1);
}

void Run::fail(const Node* node, std::string_view text) {
  std::string entry =
      node ? fmt::format("\u201c{}\u201d: {}", e.Label(*node), text) : std::string(text);
  // The full text goes to errs, which decides the status of the run, so an error counts even when
  // the log is full or cuts its copy.
  errs.push_back(entry);
  Log("error", node, entry);
}

namespace {

// The time `d` after `start`, held below the clock's end.
Clock::time_point deadlineAfter(Clock::time_point start, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return start;
  // Comparing with the room left, instead of adding first, keeps a huge duration from overflowing
  // the time point.
  const auto room = Clock::time_point::max() - start;
  if (d >= room) return Clock::time_point::max();
  return start + std::chrono::duration_cast<Clock::duration>(d);
}

// The node's work: its kind's run function, or the message passed on
// unchanged when the kind has none. Throws the node's error.
OutputLists runNode(Run& r, const Node& node, Msg& msg) {
  const NodeType* t = r.e.findType(node.Type);
  if (!t) throw std::runtime_error(fmt::format("unknown node type {}", util::quote(node.Type)));
  // The message is moved out here. A run function gets it by reference instead, so after a
  // retryable failure exec stores it as the node left it.
  if (!t->Run) return One(std::move(msg));
  return t->Run(r, node, msg);
}

// The delivery loop: first in, first out, a delayed delivery when it falls
// due; ends when nothing is pending, when the run's context ends, or at the
// step limit.
void exec(Run& r, const Node& start, Msg msg) {
  std::deque<Delivery> pending;
  // The clock's zero lies before now, so the start message is due in the first turn.
  pending.push_back(Delivery{&start, std::move(msg), Clock::time_point{}});
  while (!pending.empty() && !r.ctx.done()) {
    const Clock::time_point now = Clock::now();
    // Takes the first due delivery in queue order, not the one with the earliest time: of two
    // delays that have both run out, the one queued first goes first.
    auto due = std::find_if(pending.begin(), pending.end(),
                            [&](const Delivery& d) { return d.at <= now; });
    if (due == pending.end()) {
      const auto earliest =
          std::min_element(pending.begin(), pending.end(),
                           [](const Delivery& a, const Delivery& b) { return a.at < b.at; });
      // Sleeping until the earliest time misses nothing, because new deliveries come from this
      // loop alone. A true result means the run is to stop; otherwise the clock is read again.
      if (r.ctx.waitUntil(earliest->at)) return;
      continue;
    }
    // Taken out of the queue before the node runs, since pushing its outputs later would
    // invalidate a reference into the deque.
    Delivery d = std::move(*due);
    pending.erase(due);
    const Node& node = *d.node;
    // Counted before the node runs: 1000 steps are carried out, the 1001st is reported as an
    // error, and whatever is still queued is dropped.
    if (++r.steps > kMaxSteps) {
      r.fail(&node, fmt::format("more than {} steps \u2013 loop in the flow?", kMaxSteps));
      return;
    }

    // Previews cost a JSON text each; a full trace keeps no more entries.
    const bool traced = r.trace.size() < kMaxTrace;
    workflows::Trace entry;
    entry.Node = node.ID;
    entry.Time = unixMillis();
    // Just the start message arrives without a preview: an untraced sender means the trace is
    // already full, and then this step is not traced either.
    if (traced) entry.In = d.in ? std::move(*d.in) : preview(d.msg);
    // Set before the node runs, because console calls in scripts read it to label their log
    // entries.
    r.cur = &node;

    const Clock::time_point began = Clock::now();
    OutputLists outs;
    std::exception_ptr err;
    try {
      outs = runNode(r, node, d.msg);
    } catch (...) {
      err = std::current_exception();
    }
    entry.MS = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();

    if (err) {
      entry.Error = apierr::textOf(err);
      // Once the context has ended, a node's error is taken as a result of that: it stays in the
      // trace but becomes neither a run error nor a Failure.
      if (!r.ctx.done()) {
        r.fail(&node, entry.Error);
        const bool retryable = IsRetryable(err);
        r.failures.push_back(workflows::Failure{
            .Node = node.ID,
            .Error = entry.Error,
            .Retryable = retryable,
            .Msg = retryable ? std::optional<Msg>(std::move(d.msg)) : std::nullopt});
      }
    } else {
      // A present but empty list says that the node succeeded without outputs; a failed node
      // leaves it absent.
      if (traced) entry.Out.emplace();
      const auto& targets = r.wires[node.ID];
      for (std::size_t j = 0; j < outs.size(); ++j) {
        static const std::vector<const Node*> nowhere;
        // Outputs beyond the node's wired range have no targets; their messages go nowhere but
        // still get a preview.
        const auto& to = j < targets.size() ? targets[j] : nowhere;
        // A delay does not block the loop: the node finishes at once and its deliveries carry a
        // later time, so other branches run meanwhile.
        const Clock::time_point at = !to.empty() && node.Type == "delay"
                                         ? deadlineAfter(Clock::now(), delayOf(node))
                                         : Clock::time_point{};
        // Each message is copied once as it travels (a JSON round trip), and
        // that copy's text serves both this step's preview and the In of the
        // deliveries it makes; every target still gets a copy of its own.
        std::string listText = "[";
        bool writable = true;
        for (const Msg& m : outs[j]) {
          if (to.empty() && !traced) break;
          std::optional<Msg> copy = tryCloneMsg(m);
          std::optional<std::string> text;
          if (traced) {
            if (copy) text = JSONText(*copy);
            // One message without a JSON text leaves the whole output's preview empty, as a
            // partial list would look complete.
            writable = writable && text;
            if (text) listText += (listText.size() > 1 ? "," : "") + *text;
          }
          const std::optional<std::string> in =
              text ? std::optional(Truncate(*text, kMaxPreviewBytes))
                   : (traced ? std::optional<std::string>("{}") : std::nullopt);
          for (std::size_t t = 0; t < to.size(); ++t) {
            // The last target takes the copy itself, so three targets cost two further copies. A
            // message that could not be cloned travels as an empty object.
            Msg msg = !copy                ? Msg(boost::json::object())
                      : t + 1 == to.size() ? std::move(*copy)
                                           : Msg(*copy);
            pending.push_back(Delivery{to[t], std::move(msg), at, in});
          }
        }
        if (!traced) continue;
        const auto& msgs = outs[j];
        if (msgs.empty() || !writable) {
          // An empty text holds the place, so that preview positions keep matching output numbers.
          entry.Out->emplace_back();
        } else if (msgs.size() == 1) {
          // A single message is shown without the list's bracket, as {"a":1}; two appear as
          // [{"a":1},{"a":2}].
          entry.Out->push_back(Truncate(listText.substr(1), kMaxPreviewBytes));
        } else {
          entry.Out->push_back(Truncate(listText + "]", kMaxPreviewBytes));
        }
      }
    }
    if (traced) r.trace.push_back(std::move(entry));
  }
}

}  // namespace

Result Engine::Execute(const Context& ctx, const Graph& g, const Node& start, Msg msg,
                       const RunOptions& o) const {
  const auto started = std::chrono::system_clock::now();
  const Clock::time_point t0 = Clock::now();
  // A timeout of 0 or less puts the deadline at t0, so exec finds the context ended and runs no
  // node.
  CancelContext runCtx(ctx, deadlineAfter(t0, o.Timeout));
  Run r(*this, o, runCtx.context());

  for (const Node& n : g.nodes()) {
    // The keys are views into the nodes' own ids. When an id occurs twice, the later node replaces
    // the earlier one.
    r.byID.insert_or_assign(n.ID, &n);
    // Clamped at 0 because a negative count would turn into an enormous size in the cast.
    r.wires.insert_or_assign(n.ID, std::vector<std::vector<const Node*>>(
                                       static_cast<std::size_t>(std::max(Outputs(n), 0))));
  }
  for (const Wire& w : g.wires()) {
    const auto from = r.wires.find(w.From);
    const auto to = r.byID.find(w.To);
    // Wires with an unknown end or an output number out of range are skipped and not counted, so a
    // join does not wait for them. A node with 2 outputs accepts 0 and 1.
    if (from == r.wires.end() || to == r.byID.end() || w.Out < 0 ||
        static_cast<std::uint64_t>(w.Out) >= from->second.size()) {
      continue;
    }
    from->second[static_cast<std::size_t>(w.Out)].push_back(to->second);
    ++r.incoming[to->second->ID];
  }

  if (!msg.is_object()) msg = boost::json::object();
  bool ready = true;
  if (o.Setup) {
    // A failing hook of the host ends the run before its first node.
    try {
      o.Setup(r);
    } catch (...) {
      r.errs.push_back(apierr::textOf(std::current_exception()));
      ready = false;
    }
  }
  if (ready) exec(r, start, std::move(msg));

  // Must come before the logs are moved into the result. The warning leaves the status as it is.
  for (const auto& [id, waiting] : r.joins) {
    if (waiting.empty()) continue;
    const auto node = r.byID.find(id);
    if (node == r.byID.end()) continue;
    r.Log("warn", node->second,
          fmt::format("only {} of {} messages arrived \u2013 nothing passed on", waiting.size(),
                      r.joinCount(*node->second)));
  }
  if (runCtx.context().end() == ContextEnd::deadlineExceeded) {
    // Added last, so an earlier node error remains the one that the result names first.
    r.errs.push_back(fmt::format("time limit exceeded ({})", compactDuration(o.Timeout)));
  }

  Result res;
  res.Status = "ok";
  res.Logs = std::move(r.logs);
  res.Trace = std::move(r.trace);
  res.Response = std::move(r.response);
  res.Failures = std::move(r.failures);
  res.Started = started;
  res.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
  if (!r.errs.empty()) {
    res.Status = "error";
    res.Error = r.errs.front();
    // Three errors give the first text followed by " (and 2 more errors)".
    if (r.errs.size() > 1) res.Error += fmt::format(" (and {} more errors)", r.errs.size() - 1);
  }
  return res;
}

}  // namespace velmora::workflows
