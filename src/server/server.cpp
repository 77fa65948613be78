// `New` and the shared services of `Server` that belong to no single area: the
// admin switch, the link base, the sealing of secrets, and what the built
// areas ask of areas that do not exist yet. The workflow engine and its queue
// are built here; their binding is workflows/engine.cpp, background work
// background.cpp.
#include "server/server.hpp"

#include "forms/definition.hpp"
#include "server/auth/auth.hpp"
#include "server/backup/backup.hpp"
#include "server/booking/booking.hpp"
#include "server/connections/connections.hpp"
#include "server/example/example.hpp"
#include "server/fieldtypes/fieldtypes.hpp"
#include "server/front.hpp"
#include "server/limiter.hpp"
#include "server/mail/mail.hpp"
#include "server/polls/polls.hpp"
#include "server/sso/sso.hpp"
#include "server/stats/stats.hpp"
#include "server/submissions/live.hpp"
#include "server/submissions/protect.hpp"
#include "server/submissions/public.hpp"
#include "server/workflows/engine.hpp"
#include "server/workflows/flows.hpp"
#include "server/workflows/triggers.hpp"
#include "store/store.hpp"
#include "util/duration.hpp"
#include "util/log.hpp"
#include "workflows/context.hpp"
#include "workflows/queue.hpp"
#include "workflows/run.hpp"

namespace velmora::server {

// Every area's state, in one place so that server.hpp need not see inside.
struct Server::AreaStates {
  // The clock goes only to the sign-in state; the other areas are default-constructed.
  explicit AreaStates(std::function<std::chrono::system_clock::time_point()> clock)
      : auth(std::move(clock)) {}

  mailState mail;
  AuthState auth;
  submitLimiter submits;
  ProtectState protect;
  statTargetCache statTargets;
  PublicState publicRoad;
  LiveState live;
  ConnState conns;
  FlowTestState flowTests;
  TriggerState triggers;
  BackupState backups;
  fieldPreviewStore fieldPreviews;
  SSOState ssoState;
  BookingState booking;
  pollAnswerCache pollAnswers;
};

std::unique_ptr<Server> New(store::Store& st, Config cfg) {
  // Filled in first, because the store, the server and the sign-in state all copy this clock, and
  // calling an empty std::function throws.
  if (!cfg.Now) cfg.Now = [] { return std::chrono::system_clock::now(); };
  if (cfg.Version.empty()) cfg.Version = "dev";
  // Zero means unset and becomes 3 s, while a negative value such as -1 becomes zero, meaning no
  // delay. A completed configuration must therefore not pass through here again: its zero would
  // turn into 3 s.
  if (cfg.SubmitMinDelay == std::chrono::nanoseconds::zero()) {
    cfg.SubmitMinDelay = std::chrono::seconds(3);
  } else if (cfg.SubmitMinDelay < std::chrono::nanoseconds::zero()) {
    cfg.SubmitMinDelay = std::chrono::nanoseconds::zero();
  }
  if (cfg.SubmitLimit <= 0) cfg.SubmitLimit = 20;
  if (cfg.DataDir.empty()) cfg.DataDir = ".";
  // Must come before the configuration is moved into the server; from then on the code reads the
  // server's own copy.
  st.Clock = cfg.Now;

  // The constructor is private and New is a friend, so make_unique could not call it.
  std::unique_ptr<Server> s(new Server(st, std::move(cfg)));
  s->csp = buildCSP(s->cfg.AdminFS);
  s->loadAdminSwitch();
  dropDemoTokens(st);
  s->trustedNets = s->cfg.TrustedProxies;
  s->flowEngine = s->newFlowEngine();
  // The queue gets only a raw pointer to this storage. The server owns both and declares the
  // storage before the queue, so the queue is destroyed first.
  s->flowJobs = std::make_unique<jobStore>(st);
  workflows::QueueOptions q;
  q.Store = s->flowJobs.get();
  // Capturing the raw pointer works because the queue belongs to the server, and the server stays
  // at its heap address when the unique_ptr is moved.
  q.Resolve = [srv = s.get()](const workflows::Context& ctx, const std::string& flow) {
    return srv->resolveFlow(ctx, flow);
  };
  q.Policy = workflows::DefaultRetryPolicy();
  q.Workers = 4;
  q.Poll = std::chrono::seconds(5);
  q.OnResult = [srv = s.get()](const workflows::Job& job, const workflows::Result* result,
                               std::exception_ptr err) { srv->onFlowResult(job, result, err); };
  q.Now = s->now;
  // Needs the engine assigned above, since the queue is made from it.
  s->queue = s->flowEngine.NewQueue(std::move(q));
  s->routes();
  return s;
}

// Members are initialised in the order of their declaration in the class, not of this list. The
// configuration comes before the clock, the secret box and the area states, which read the member
// because the parameter has been moved from. The area states come before the references bound into
// them. Reordering the declarations could leave one of these reading an unconstructed member.
Server::Server(store::Store& st, Config completed)
    : Store(st),
      cfg(std::move(completed)),
      now(cfg.Now),
      secrets(cfg.EncryptionKey, cfg.DataDir),
      areas(std::make_unique<AreaStates>(cfg.Now)),
      mail(areas->mail),
      auth(areas->auth),
      submits(areas->submits),
      protect(areas->protect),
      statTargets(areas->statTargets),
      publicRoad(areas->publicRoad),
      live(areas->live),
      conns(areas->conns),
      flowTests(areas->flowTests),
      triggers(areas->triggers),
      backups(areas->backups),
      fieldPreviews(areas->fieldPreviews),
      ssoState(areas->ssoState),
      booking(areas->booking),
      pollAnswers(areas->pollAnswers) {}

// Defaulted here rather than in the header, where the area states, the job storage and the queue
// are incomplete types that a unique_ptr cannot delete.
Server::~Server() = default;

// Either source is enough: clearing the stored switch does not bring the admin back when the start
// option turned it off. The flag is atomic, so it can be read while another thread changes it.
bool Server::headless() const { return cfg.Headless || adminOff.load(); }

void Server::loadAdminSwitch() {
  try {
    // Only ever sets the flag; any other stored value leaves it as it was, which is false at
    // start.
    if (Store.Setting("admin_disabled") == "1") adminOff.store(true);
  } catch (const std::exception& e) {
    // An unreadable switch leaves the admin on.
    util::logf("admin switch: {}", e.what());
  }
}

std::string Server::flowBase(const http::Request* r) {
  if (!cfg.PublicURL.empty()) return cfg.PublicURL;
  // The Host header is the client's choice, so it decides the base of links only when the request
  // carries a principal. A null request, as from work outside any request, goes straight to the
  // recorded base.
  if (r != nullptr && principalFrom(*r) != nullptr) return baseURL(*r);
  return adminBase.load();
}

bool Server::secureRequest(const http::Request& r) const {
  // The namespace qualifier is needed here and in the two methods below: the unqualified name
  // would find the member itself, which hides the free function.
  return server::secureRequest(r, trustedNets);
}

std::string Server::clientIP(const http::Request& r) const {
  return server::clientIP(r, trustedNets);
}

std::string Server::limitIP(const http::Request& r) const {
  return server::limitIP(r, trustedNets);
}

// The result has no trailing slash, and contains a port only when the Host header does.
std::string Server::baseURL(const http::Request& r) const {
  return std::string(secureRequest(r) ? "https" : "http") + "://" +
         std::string(r.headers().get("Host"));
}

// The first use of the key may read or create the key file, so this can throw file errors as well
// as return a seal.
std::string Server::encryptSecret(std::string_view plain, std::string_view context) {
  return secrets.encryptSecret(plain, context);
}

// Pass the same context as for sealing; a different one fails just like a changed key.
std::string Server::decryptSecret(std::string_view sealed, std::string_view context) {
  return secrets.decryptSecret(sealed, context);
}

}  // namespace velmora::server
