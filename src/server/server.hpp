// The application object: one `Server` per process, built once by `New` from
// the store and the start-up configuration. It holds the shared services (the
// store, the configuration, the router with every route, the clock, the
// secret box, the admin switch) and one member per built area with that
// area's own state, declared in the area's header; and it is the HTTP handler
// of the process (`ServeHTTP`, front.cpp). Its handlers are defined in the
// files of their areas; this header declares them all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "http/handler.hpp"
#include "http/router.hpp"
#include "server/access.hpp"
#include "server/clientip.hpp"
#include "server/common.hpp"
#include "server/secretbox.hpp"
#include "workflows/graph.hpp"

// What the handlers of the areas take and give is only named here: each
// area's file includes the headers it needs, so a change to one area's
// header recompiles that area and not the whole server.
namespace velmora::assets {
class Tree;
}
namespace velmora::forms {
struct Definition;
struct Problem;
struct Result;
}  // namespace velmora::forms
namespace velmora::http {
class MultipartReader;
}
namespace velmora::store {
struct Poll;
struct PollVote;
class Store;
struct FieldType;
struct Font;
struct Image;
class Tx;
struct Booking;
struct BookingPage;
struct Flow;
struct FlowJob;
struct FlowNode;
struct Form;
struct Remote;
struct SSOSession;
struct StatDims;
struct StatFilter;
struct Submission;
struct Theme;
struct User;
}  // namespace velmora::store
namespace velmora::sso {
class Client;
struct Identity;
struct Provider;
}  // namespace velmora::sso
namespace velmora::workflows {
struct CustomDef;
struct FetchResult;
struct Job;
class Queue;
struct Result;
class Run;
struct RunOptions;
}  // namespace velmora::workflows

namespace velmora::server {

// The state of each area (its own header) and the records its handlers
// exchange with the rest of the server.
struct AuthState;         // auth/auth.hpp
struct BackupState;       // backup/backup.hpp
struct BookingState;      // booking/booking.hpp
struct adminBooking;      // booking/booking.hpp
struct bookingPageBody;   // booking/booking.hpp
struct slotPick;          // booking/booking.hpp
struct bookingJobs;       // booking/booking.hpp
struct reservation;       // booking/booking.hpp
struct queuedBooking;     // booking/booking.hpp
struct typeOffer;         // booking/booking.hpp
struct pageOptions;       // booking/booking.hpp
struct visitorOffer;      // booking/booking.hpp
struct icsEvent;          // polls/polls.hpp
struct pollForm;          // polls/polls.hpp
struct pollSettings;      // polls/polls.hpp
struct pollState;         // polls/polls.hpp
struct pollPublicForm;    // polls/attached.hpp
struct pollBody;          // polls/polls.hpp
struct voteForm;          // polls/attached.hpp
struct voteCreds;         // polls/polls.hpp
struct openedPoll;        // polls/polls.hpp
struct pollAnswer;        // polls/polls.hpp
struct pollResultsOut;    // polls/polls.hpp
struct pollSlot;          // polls/polls.hpp
struct pollLiveBody;      // polls/votes.hpp
struct occType;           // polls/sched.hpp
struct formAnswers;       // polls/export.hpp
struct ConnState;         // connections/connections.hpp
struct connection;        // connections/connections.hpp
struct fileData;          // connections/nodes.hpp
struct tbuColumn;         // connections/nodes.hpp
struct mailState;         // mail/mail.hpp
struct mailSettings;      // mail/mail.hpp
struct mailMessage;       // mail/mail.hpp
struct mailLimits;        // mail/mail.hpp
struct flowMail;          // mail/mail.hpp
class statTargetCache;    // stats/stats.hpp
class pollAnswerCache;    // polls/polls.hpp
struct statTargetSet;     // stats/stats.hpp
struct statFunnelAnswer;  // stats/stats.hpp
struct statTargetSums;    // stats/stats.hpp
struct ProtectState;      // submissions/protect.hpp
class submitLimiter;      // limiter.hpp
struct StartError;        // submissions/protect.hpp
struct PublicState;       // submissions/public.hpp
struct ServedForm;        // submissions/public.hpp
struct submitBody;        // submissions/public.hpp
struct uploads;           // submissions/uploads.hpp
struct LiveState;         // submissions/live.hpp
struct liveBody;          // submissions/live.hpp
struct liveNode;          // submissions/live.hpp
struct formAnswer;        // submissions/live.hpp
class jobStore;           // workflows/engine.hpp
struct flowStart;         // workflows/engine.hpp
struct FlowTestState;     // workflows/flows.hpp
class TriggerIndex;       // workflows/triggers.hpp
struct TriggerState;      // workflows/triggers.hpp
class fieldPreviewStore;  // fieldtypes/fieldtypes.hpp
struct FileUsage;         // files/files.hpp
struct ssoConfig;         // sso/sso.hpp
struct ssoView;           // sso/sso.hpp
struct SSOState;          // sso/sso.hpp
struct themeBody;         // themes/themes.hpp

}  // namespace velmora::server

namespace velmora::server {

/// The start-up settings. `New` fills the defaults and keeps the completed
/// copy; nobody changes it afterwards.
struct Config {
  /// The built web files: the admin application and the public pages'
  /// scripts. Null when there is no tree.
  const assets::Tree* AdminFS = nullptr;
  /// The version text; "dev" when empty.
  std::string Version;
  /// The code that creating the first account requires; empty: none.
  std::string SetupToken;
  /// The wall clock of the server, its limiter and the store; the system
  /// clock when empty.
  std::function<std::chrono::system_clock::time_point()> Now;
  /// The data directory; "." when empty.
  std::string DataDir;
  /// Minimum time from a public form's start to its submission: 3 s when
  /// zero, none when negative.
  std::chrono::nanoseconds SubmitMinDelay{0};
  /// Base count of the public rate limits per client and 10 minutes; 20 when
  /// zero or negative.
  int SubmitLimit = 0;
  /// The key of stored secrets; empty: the key file of the data directory.
  std::string EncryptionKey;
  /// The reverse proxies whose forwarding headers are believed.
  std::vector<util::Network> TrustedProxies;
  /// The public base address; empty: derived from requests.
  std::string PublicURL;
  /// The admin is off by start option.
  bool Headless = false;
};

class Server;

/// Builds the server: completes the configuration, wires the fields in their
/// fixed order and registers every route. Starts no thread and no listener.
std::unique_ptr<Server> New(store::Store& st, Config cfg);

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // ---- Fields, in their fixed order ----

  /// The database; owned by the caller of `New`, which closes it at the end.
  store::Store& Store;
  /// The completed start-up settings.
  const Config cfg;
  /// The trusted proxy networks (`cfg.TrustedProxies`), which the client
  /// address functions read; set by `New` before serving, only read
  /// afterwards. Each server has its own, so servers in one process never
  /// disturb each other.
  std::vector<util::Network> trustedNets;
  /// The wall clock (`cfg.Now`).
  const std::function<std::chrono::system_clock::time_point()> now;
  /// The router with every route; filled by `routes`, read-only afterwards.
  http::Router mux;
  /// The admin content security policy, computed once by `New`.
  std::string csp;
  /// Signalled once the job queue's runner has stopped.
  Completion jobsDone;
  /// The base address of the latest wrapped request of a signed-in user.
  AtomicText adminBase;
  /// The admin switch of the system settings.
  std::atomic<bool> adminOff{false};
  /// The sealing key (with its guard and cache) and the sealing operations.
  SecretBox secrets;

 private:
  /// The state of every area, held here and reached through the references
  /// below; defined in server.cpp, which alone sees every area's insides.
  struct AreaStates;
  const std::unique_ptr<AreaStates> areas;

 public:
  /// Mail delivery's own state (mail/mail.hpp).
  mailState& mail;
  /// The workflow engine with the program's node kinds (`newFlowEngine`).
  workflows::Engine flowEngine;
  /// The job queue's storage over the workflow tables.
  std::unique_ptr<jobStore> flowJobs;
  /// The job queue of `flowEngine`; its runner runs in `RunJobs`.
  std::unique_ptr<workflows::Queue> queue;
  /// The sign-in providers given by the environment; set once before serving.
  std::vector<ssoConfig> ssoEnv;
  /// The mails that requests hand over without waiting (the edit links of
  /// votes). Declared last of the owned fields, so that it has sent or
  /// dropped its mails before anything they use is gone.
  BackgroundSender sender{kSenderThreads, kSenderQueue};

  // ---- State of the areas, one each (declared in the area's header) ----

  /// Sign-in and setup (auth/auth.hpp).
  AuthState& auth;
  /// Rate limits of the public endpoints (limiter.hpp).
  submitLimiter& submits;
  /// The submit secret of public tokens (submissions/protect.hpp).
  ProtectState& protect;
  /// The step and field ids of form versions that received events
  /// (stats/stats.hpp).
  statTargetCache& statTargets;
  /// The public form road's upload slots and last-place locks
  /// (submissions/public.hpp).
  PublicState& publicRoad;
  /// The slots of live calls while forms are filled (submissions/live.hpp).
  LiveState& live;
  /// The lock of changes to the stored connections
  /// (connections/connections.hpp).
  ConnState& conns;
  /// The test runs of workflows and custom nodes under way
  /// (workflows/flows.hpp).
  FlowTestState& flowTests;
  /// The start nodes of the switched-on workflows (workflows/triggers.hpp).
  TriggerState& triggers;
  /// The lock that runs restores one after the other (backup/backup.hpp).
  BackupState& backups;
  /// The field type editor's previews (fieldtypes/fieldtypes.hpp).
  fieldPreviewStore& fieldPreviews;
  /// The sign-in clients of single sign-on (sso/sso.hpp).
  SSOState& ssoState;
  /// The booking lock (booking/booking.hpp).
  BookingState& booking;
  /// What the answers of the date findings that visitors open reuse
  /// (polls/polls.hpp).
  pollAnswerCache& pollAnswers;

  // ---- Request front (front.cpp) ----

  /// The entry of every HTTP request: security headers, then remote
  /// forwarding or the router.
  void ServeHTTP(http::Response& w, http::Request& r);

  // ---- Access wrapper (access.cpp) ----

  /// The inner handler of a wrapped route.
  using Method = void (Server::*)(http::Response&, http::Request&);
  /// Registers the pattern with the access wrapper around the handler; the
  /// flags say what else the wrapper must know of the route.
  void handle(std::string pattern, access level, http::Handler h, RouteFlags flags = {});
  void handle(std::string pattern, access level, Method m, RouteFlags flags = {});
  /// The caller of a request (bearer token, else session cookie), or none.
  std::optional<principal> authenticate(const http::Request& r);

  // ---- Route table (routes.cpp) ----

  /// Registers every route in the table's order; `New` calls it once.
  void routes();

  // ---- Shared services ----

  /// True when the instance runs headless or its admin is switched off.
  bool headless() const;
  /// Reads the stored admin switch: exactly "1" turns the admin off.
  void loadAdminSwitch();
  /// The base address for links: `PublicURL`, else the request's own base
  /// when it carries a principal, else the last recorded `adminBase`.
  std::string flowBase(const http::Request* r);
  /// Whether the client used HTTPS (clientip.hpp, under `trustedNets`).
  bool secureRequest(const http::Request& r) const;
  /// The client's address (clientip.hpp, under `trustedNets`).
  std::string clientIP(const http::Request& r) const;
  /// The rate-limit key of the client (clientip.hpp, under `trustedNets`).
  std::string limitIP(const http::Request& r) const;
  /// "https" or "http" (by `secureRequest`), "://" and the Host header as
  /// sent.
  std::string baseURL(const http::Request& r) const;
  /// Adds the session cookie to the answer: HttpOnly, SameSite=Lax, Path "/",
  /// Secure exactly on a secure request. A negative `maxAge` clears it.
  void setSessionCookie(http::Response& w, const http::Request& r, std::string_view token,
                        int maxAge);
  /// Seals a secret under the instance key, bound to `context`.
  std::string encryptSecret(std::string_view plain, std::string_view context);
  /// Opens a sealed secret with its context; "secret.undecryptable" when it
  /// does not open.
  std::string decryptSecret(std::string_view sealed, std::string_view context);
  /// The stored SMTP settings with the password opened (mail.cpp). A sealed
  /// password that does not open is logged and left empty.
  mailSettings mailConfig();
  /// Delivers one mail with the stored settings, within 30 seconds and the
  /// limits given. Throws a coded error for refusals before or instead of
  /// sending, an uncoded one for connection and SMTP failures.
  void sendMail(const mailMessage& m);
  void sendMail(const mailMessage& m, const mailLimits& limits);
  /// The workflow engine's mail option: `sendMail` of the node's mail, with
  /// every coded failure thrown as a `permanentMailError`.
  void sendFlowMail(const flowMail& m);
  void sendFlowMail(const flowMail& m, const mailLimits& limits);
  /// Keeps the providers of the environment and reconciles linked identities.
  void SetSSOEnv(std::vector<ssoConfig> providers);

  // ---- Single sign-on: configured providers (sso/providers.cpp) ----

  /// An environment provider has this id.
  bool ssoEnvHas(std::string_view id) const;
  /// The stored providers of the setting "sso"; throws a read or parse
  /// failure.
  std::vector<ssoConfig> ssoStored();
  /// Writes the stored providers, emptying each one's plain secret first.
  void ssoSave(std::vector<ssoConfig>& list);
  /// Every configured provider: the environment's, then each stored one
  /// whose id the environment does not have. Reads the setting anew on
  /// every call; an unreadable setting is logged and counts as none.
  std::vector<ssoConfig> ssoAll();
  /// The provider with its client secret: the environment's plain one, or
  /// the stored one opened ("secret.undecryptable" when it does not open).
  sso::Provider ssoProvider(const ssoConfig& c);

  // ---- Single sign-on: sign-in and linking (sso/signin.cpp) ----

  /// The sign-in client for plain HTTP or for HTTPS, made at first use.
  sso::Client& ssoClient(bool secure);
  /// Drops an issuer's discovery from both clients.
  void ssoForget(std::string_view issuer);
  /// The public base of the sign-in addresses: `PublicURL`, else the
  /// request's own base.
  std::string ssoBase(const http::Request& r);
  /// {"id", "label"} of each enabled provider; an empty list without any.
  boost::json::array ssoButtons();
  /// Starts a sign-in (or a link, by `data`) at the provider: sets the flow
  /// cookie and returns the address to send the browser to.
  std::string ssoBegin(http::Response& w, const http::Request& r, const ssoConfig* c,
                       const std::string& data);
  void ssoStart(http::Response& w, http::Request& r);
  void ssoLinkStart(http::Response& w, http::Request& r);
  void ssoCallback(http::Response& w, http::Request& r);
  /// The account of a login that has no link yet: never one found by its
  /// address; a new SSO-only account where the provider allows it.
  store::User ssoFirstLogin(const http::Request& r, const ssoConfig& c, const sso::Identity& id);
  /// Finishes a link sign-in for the signed-in account named by `data`.
  void ssoLink(http::Response& w, const http::Request& r, const ssoConfig& c,
               const sso::Identity* id, const std::string& data, std::exception_ptr failure);
  /// Writes the log line of a sign-in event.
  void logSSO(const http::Request* r, std::string_view event, std::string_view who,
              const ssoConfig& c, std::exception_ptr failure);

  // ---- Single sign-on: provider administration (sso/admin.cpp) ----

  /// What administrators see of a configured provider, with its addresses
  /// under `base`.
  ssoView ssoViewOf(const ssoConfig& c, std::string_view base) const;
  void getSSO(http::Response& w, http::Request& r);
  void saveSSOProvider(http::Response& w, http::Request& r);
  void deleteSSOProvider(http::Response& w, http::Request& r);
  void testSSOProvider(http::Response& w, http::Request& r);

  // ---- Single sign-on: sessions the provider ends (sso/sessions.cpp) ----

  void ssoBackchannel(http::Response& w, http::Request& r);
  /// One pass of the session check at `at`: the due sessions, oldest check
  /// first, each asked of its provider anew.
  void checkSSOSessions(const workflows::Context& ctx, std::chrono::system_clock::time_point at);
  /// Deletes a checked session and logs why it ended.
  void endSSOSession(const store::SSOSession& s, std::string_view reason);

  // ---- Single sign-on: account e-mail, SSO-only and unlinking (sso/accounts.cpp) ----

  void updateUser(http::Response& w, http::Request& r);
  void unlinkIdentity(http::Response& w, http::Request& r);
  void authEmail(http::Response& w, http::Request& r);
  void authUnlink(http::Response& w, http::Request& r);
  /// Removes a linked login (the path's "iid") of the account; 204.
  void unlink(http::Response& w, http::Request& r, std::int64_t userID);
  /// Drops the links of providers that are gone or whose issuer changed;
  /// logs the count. Runs at start, before background work and listening.
  void reconcileSSOIdentities();
  /// The theme object of a public page, or null without one.
  boost::json::value themeFor(const http::Request& r, std::int64_t themeID);
  /// The custom field types a definition uses, by key, or null for none.
  boost::json::value publicFieldTypes(const http::Request& r, const forms::Definition& def);
  /// The step and field ids of a form that workflows react to while it is
  /// filled: {"steps": [...], "fields": [...]}.
  boost::json::value liveTriggers(std::string_view formKey);
  /// Runs the background work until `stop` is requested: the job queue's
  /// runner and the scan for abandoned forms every minute.
  void RunJobs(std::stop_token stop);
  /// Waits at most `maxWait` for the job queue to stop.
  void WaitJobs(std::chrono::steady_clock::duration maxWait);
  /// Lets `sender` take no more mails and waits until `deadline` for the
  /// ones handed over; false, logged, when some are still being sent.
  bool WaitSender(std::chrono::steady_clock::time_point deadline);

  // ---- Workflow engine binding (engine.cpp) ----

  /// The one engine of the process: the engine's own kinds and the
  /// program's start, form and connection kinds.
  workflows::Engine newFlowEngine();
  /// The queue's resolver: the graph and run options of a switched-on
  /// workflow; every failure is thrown marked permanent.
  std::pair<workflows::Graph, workflows::RunOptions> resolveFlow(const workflows::Context& ctx,
                                                                 const std::string& flow);
  /// The run options of every run of a workflow (queued, live or test):
  /// 300 s, web requests, mail, the workflow's key-value store and the
  /// stored custom definitions.
  workflows::RunOptions flowRunOptions(std::int64_t flowID);
  /// The queue's result hook: one row of the run log per queued run, and a
  /// dead job for a run that failed for good elsewhere than at its own node.
  void onFlowResult(const workflows::Job& job, const workflows::Result* result,
                    std::exception_ptr err);
  /// Every outbound web request of workflow nodes and scripts: absolute
  /// http(s) addresses only, the guarded client of 30 s, answers of at most
  /// 10 MiB.
  workflows::FetchResult flowFetch(const workflows::Context& ctx, const std::string& method,
                                   const std::string& url,
                                   const std::map<std::string, std::string>& headers,
                                   const std::optional<std::string>& body);
  /// The run of "form-answer" (live calls).
  workflows::OutputLists runFormAnswer(workflows::Run& r, const workflows::Node& n,
                                       workflows::Msg& msg);
  /// The runs of the connection kinds.
  workflows::OutputLists runCMSItem(workflows::Run& r, const workflows::Node& n,
                                    workflows::Msg& msg);
  workflows::OutputLists runCMSFile(workflows::Run& r, const workflows::Node& n,
                                    workflows::Msg& msg);
  workflows::OutputLists runTBURecord(workflows::Run& r, const workflows::Node& n,
                                      workflows::Msg& msg);
  workflows::OutputLists runTBUFile(workflows::Run& r, const workflows::Node& n,
                                    workflows::Msg& msg);

  // ---- Connections (connections.cpp, schema.cpp) ----

  /// The stored connections in creation order; none when the setting is
  /// unset or empty. Throws storage and decoding errors.
  std::vector<connection> loadConnections();
  /// Stores the whole list under "connections".
  void saveConnections(const std::vector<connection>& list);
  /// The connection with that id, its token opened. Throws 404
  /// "connection.notFound" for an unknown id and "secret.undecryptable" for
  /// a token that does not open here.
  connection connectionByID(std::string_view id);
  /// One request to the connection's product at its address + "/api/v1" +
  /// `path`, with its token; the answer body (at most 10 MiB). Failures are
  /// marked retryable or permanent for the job queue; redirects are not
  /// followed and fail permanently.
  std::string connRequest(const workflows::Context& ctx, const connection& c,
                          std::string_view method, std::string_view path,
                          const std::optional<std::string>& body, std::string_view contentType);
  /// `connRequest` with a JSON body (when `in` is given) and a JSON answer
  /// (read into `out` when given and the answer is not empty).
  void connJSON(const workflows::Context& ctx, const connection& c, std::string_view method,
                std::string_view path, const boost::json::value* in, boost::json::value* out);
  /// The content-management product's schema: collections, folders, summary.
  boost::json::value cmsSchema(const workflows::Context& ctx, const connection& c);
  /// The database application's schema: tables, attachment folders, summary.
  boost::json::value tbuSchema(const workflows::Context& ctx, const connection& c);
  /// The schema of the connection's product, asked afresh.
  boost::json::value connSchema(const workflows::Context& ctx, const connection& c);

  // ---- Node kinds of the connected products (nodes.cpp, cmsnodes.cpp, tbunodes.cpp) ----

  /// The schema object under `key`: the cached one while it is younger than
  /// 60 s at `at`, else what `load` gives, which is then cached. A failed
  /// load leaves the cache as it was.
  boost::json::value cachedSchema(const std::string& key, std::chrono::system_clock::time_point at,
                                  const std::function<boost::json::value()>& load);
  /// The file a message value names: a file of the run's own submission
  /// (read from disk), or a download of an absolute http(s) address. Every
  /// failure is marked for the queue; a submission file of another
  /// submission is refused for good.
  fileData fileFrom(const workflows::Context& ctx, const boost::json::value& v,
                    const workflows::Msg& msg);
  /// The node's connection of that type, its token opened; every failure is
  /// permanent.
  connection nodeConnection(const workflows::Node& n, std::string_view type);
  /// Deletes what a node just created at `path`, under a time limit of its
  /// own, and logs the outcome on the run; never throws.
  void undo(workflows::Run& r, const workflows::Node& n, const connection& c,
            const std::string& what, const std::string& path);
  /// The collections of the content-management product, through the cache.
  boost::json::array cmsCollections(const workflows::Context& ctx, const connection& c);
  /// Uploads one file to the content-management product; its answer for the
  /// stored file.
  boost::json::object cmsUpload(const workflows::Context& ctx, const connection& c,
                                const fileData& f, std::int64_t folder, bool isPrivate);
  /// The columns of a table of the database application, through the cache.
  std::vector<tbuColumn> tbuColumns(const workflows::Context& ctx, const connection& c,
                                    std::string_view table);
  /// Uploads one file to the database application at `path`; its answer.
  boost::json::object tbuUpload(const workflows::Context& ctx, const connection& c,
                                const std::string& path, const fileData& f);

  // ---- Workflow administration (flows.cpp, flownodes.cpp, runs.cpp) ----

  /// The workflow of the path's `id`.
  store::Flow flowFromPath(http::Request& r);
  /// A workflow graph checked for storing or testing: allowed kinds,
  /// existing custom definitions, connections and forms, then the engine's
  /// validation; returns it in the engine's normal form, throws the first
  /// fault.
  std::string checkFlow(std::string_view graph);
  /// Sets inputs to 1, checks the definition as the engine does and copies
  /// its normal form back; throws the first fault.
  void validateFlowNode(store::FlowNode& n);
  /// The stored definition of a key for runs; a missing one fails for good.
  workflows::CustomDef customNodeDef(const workflows::Context& ctx, const std::string& key);
  /// The names of the workflows (switched off ones too) using the key.
  std::vector<std::string> flowNodeUsage(std::string_view key);
  /// Checks one "custom" node of a workflow: its definition exists and it is
  /// no start node.
  void checkCustomNode(const workflows::Node& n);
  /// The example payload of a test run from the start node.
  boost::json::value samplePayload(const http::Request& r, const workflows::Node& start);
  /// Adds the `event` of a live call to an example payload.
  void addLiveEvent(boost::json::object& payload, const workflows::Node& start,
                    const store::Submission& s);
  /// The job of the path's `job` within the workflow of the path's `id`.
  store::FlowJob jobFromPath(http::Request& r);

  // ---- Workflow triggers (triggers.cpp) ----

  /// The trigger index of the workflows as stored now: the one built last
  /// while the store's generation of the workflows has not moved, else a new
  /// one. Throws when the workflows cannot be read.
  std::shared_ptr<const TriggerIndex> triggerIndex();
  /// The start nodes of enabled workflows that an event of `topic` matches
  /// (their setting empty or equal to `scope`: the form's key, or the date
  /// finding's or booking page's id as text), in list and graph order. Read
  /// before the transaction that stores the event; a failed listing is
  /// logged and matches nothing.
  std::vector<flowStart> flowStartsFor(std::string_view topic, std::string_view scope);
  /// Writes one start job per start node in the transaction that stores the
  /// event, so that the event and its jobs are stored together or not at
  /// all. A failure is thrown and fails the transaction; call `wakeFlows`
  /// once it is committed.
  void triggerFlows(store::Tx& tx, const std::vector<flowStart>& starts, std::string_view topic,
                    const boost::json::value& payload);
  /// Writes the start jobs of every payload in one transaction of their own,
  /// for an event already stored, then wakes the queue. A failure loses only
  /// the jobs and is logged once per workflow.
  void enqueueFlows(const std::vector<flowStart>& starts, std::string_view topic,
                    const std::vector<boost::json::value>& payloads);
  /// Tells the queue that jobs were written outside it.
  void wakeFlows();
  /// One pass of the "abandoned" start nodes: the partial submissions idle
  /// for their minutes are queued and marked, at most 100 per node.
  void scanAbandoned(const workflows::Context& ctx);

  // ---- Protection of public endpoints (protect.cpp) ----

  /// The 32-byte key of every public token, read from the settings or made
  /// and stored at the first call in the process; the same bytes afterwards.
  const std::string& submitSecret();
  /// The start token of `subject` issued at `at`: the time in Unix
  /// milliseconds, ".", and 24 characters of signature.
  std::string startToken(std::string_view subject, std::chrono::system_clock::time_point at);
  /// Checks a start token for the subject against the clock: null when it
  /// passes, else `errStartInvalid`, `errTooFast` or `errStartExpired`.
  const StartError* checkStart(std::string_view subject, std::string_view token);
  /// The continue token of a partial submission: 24 characters that match
  /// its id for as long as the submit secret stays.
  std::string subToken(std::string_view id);
  /// The 24-character token of `label` followed by `id`, signed with the
  /// submit secret: `subToken` and the other capability tokens of one id.
  std::string labelledToken(std::string_view label, std::string_view id);

  // ---- Admin application (adminapp.cpp) ----

  /// The handler of "/" over the file tree of `cfg.AdminFS`.
  http::Handler adminHandler();

  // ---- Background jobs and retention (background.cpp) ----

  /// One maintenance pass: `PurgeExpired` (its count logged when above 0),
  /// `removeOrphanFiles`, then `removeUploadTemps`; each step runs whatever
  /// the ones before it met.
  void maintenancePass();
  /// Deletes what is past its retention period: expired submissions with
  /// reason "retention" and their files, workflow data older than 30 days,
  /// old safety copies, date findings and bookings. Each step runs on its
  /// own; a failure is logged as "retention: " and the error, and the next
  /// step still runs. Returns the number of submissions deleted.
  std::int64_t PurgeExpired();
  /// Removes the upload folders, older than an hour, of submissions that no
  /// longer exist; the folder of a submission that cannot be looked up stays.
  void removeOrphanFiles();
  /// Removes the temporary uploads (".upload-…" under "files", "images" and
  /// "fonts") last modified more than an hour ago; errors leave them for the
  /// next pass.
  void removeUploadTemps();
  /// Runs the job queue until `ctx` ends and its running jobs have finished.
  void runQueue(const workflows::Context& ctx);
  /// Checks the single-sign-on sessions at once and then every 5 minutes,
  /// until `ctx` ends.
  void SSOSessionChecker(const workflows::Context& ctx);
  /// Removes the automatic safety copies older than 30 days.
  void purgeAutoBackups();
  /// Deletes the date findings past their retention period; their number.
  std::int64_t purgePolls();
  /// Deletes the bookings past their retention period; their number.
  std::int64_t purgeBookings();

  // ---- Route handlers, by area ----

  // ---- Sign-in, own account, sign-in providers, accounts and API tokens ----
  /// Creates a session for the account, sets its cookie and answers 200 with
  /// the account under "user".
  void startSession(http::Response& w, const http::Request& r, const store::User& u);
  /// The provider's sign-out address for a session signed in there, or "".
  std::string ssoLogoutURL(const http::Request& r, const store::SSOSession& s);
  /// Adds the example data for a new account through the instance's own API.
  void installDemo(std::string_view base, std::int64_t userID);
  void authStatus(http::Response& w, http::Request& r);
  void authSetup(http::Response& w, http::Request& r);
  void authLogin(http::Response& w, http::Request& r);
  void authLogout(http::Response& w, http::Request& r);
  void authPassword(http::Response& w, http::Request& r);
  void listUsers(http::Response& w, http::Request& r);
  void createUser(http::Response& w, http::Request& r);
  void deleteUser(http::Response& w, http::Request& r);
  void resetPassword(http::Response& w, http::Request& r);
  void listTokens(http::Response& w, http::Request& r);
  void createToken(http::Response& w, http::Request& r);
  void deleteToken(http::Response& w, http::Request& r);
  // ---- Forms, their submissions and statistics ----
  /// The form named by the path value "id"; throws 400 "common.invalidID"
  /// or 404 "common.notFound".
  store::Form formFromPath(http::Request& r);
  /// The first key not in use: `base`, else `base` cut to fit and "-2",
  /// "-3", ...
  std::string freeFormKey(std::string_view base);
  /// Answers with the form, its draft and the draft's publish problems.
  void respondForm(http::Response& w, int status, const store::Form& f);
  /// Everything that blocks publishing the definition: the form engine's
  /// problems, then those of its custom fields (forms/problems.cpp).
  std::vector<forms::Problem> problems(const forms::Definition& def);
  /// The payload of a stored submission with its file addresses under the
  /// base address of the request (submissions.cpp).
  boost::json::object payload(const http::Request& r, std::string_view formKey,
                              const store::Submission& s);
  /// Removes what deleted submissions leave outside their rows: their
  /// workflow data and upload folders. Failures are only logged
  /// (submissions.cpp).
  void removeFiles(const std::vector<std::string>& ids);
  void listForms(http::Response& w, http::Request& r);
  void createForm(http::Response& w, http::Request& r);
  void getForm(http::Response& w, http::Request& r);
  void updateForm(http::Response& w, http::Request& r);
  void deleteForm(http::Response& w, http::Request& r);
  void duplicateForm(http::Response& w, http::Request& r);
  void publishForm(http::Response& w, http::Request& r);
  void discardDraft(http::Response& w, http::Request& r);
  void listFormVersions(http::Response& w, http::Request& r);
  void getFormVersion(http::Response& w, http::Request& r);
  void listSubmissions(http::Response& w, http::Request& r);
  void exportSubmissions(http::Response& w, http::Request& r);
  void deleteSubmissions(http::Response& w, http::Request& r);
  void listDeletions(http::Response& w, http::Request& r);
  /// Counts an event of a form with cleaned dimensions; a failure is only
  /// logged (stats.cpp).
  void count(std::int64_t formID, std::string_view event, std::string_view target,
             const store::StatDims& dims);
  /// The step and field ids of a published version, cached; null when the
  /// version cannot be read or its definition does not parse (stats.cpp).
  std::shared_ptr<const statTargetSet> targetsOf(std::int64_t formID, int version);
  /// The funnel of the form's latest version, or of the filter's version
  /// when the form has it, with the counts of its steps and fields taken from
  /// `sums`, summed under the filter (stats.cpp).
  statFunnelAnswer statFunnel(const store::Form& form, const store::StatFilter& f,
                              const statTargetSums& sums);
  void formStats(http::Response& w, http::Request& r);
  void statsDashboard(http::Response& w, http::Request& r);
  // ---- Backup and restore ----
  /// Writes the whole archive to `out`: the manifest, the tables (with the
  /// submission tables when `submissions`), the settings and the stored
  /// files. Throws the first failure; what was written stays written.
  void writeBackup(const std::function<void(std::string_view)>& out, bool submissions);
  /// Writes a safety copy with submissions into the folder "backups" and
  /// keeps the five newest; returns the new copy's file name.
  std::string autoBackup();
  /// Unpacks the stored-file entries that `restorePath` accepts into
  /// `folder`, each created anew (mode 0600), within 8 GiB in all.
  void unpackFiles(const std::filesystem::path& archive, const std::filesystem::path& folder,
                   bool submissions);
  void exportBackup(http::Response& w, http::Request& r);
  void importBackup(http::Response& w, http::Request& r);
  // ---- Fonts (fonts/fonts.cpp) ----
  /// The file of a font in the folder "fonts" of the data directory.
  std::filesystem::path fontPath(const store::Font& f) const;
  /// The families of every uploaded font, read afresh.
  std::set<std::string, std::less<>> fontFamilies();
  /// The font files a theme's settings need: null when `font` names no
  /// uploaded family, else one entry per file of the family (maybe none),
  /// with addresses on the request's base.
  boost::json::value themeFontFiles(const http::Request& r, std::string_view settings);
  void listFonts(http::Response& w, http::Request& r);
  void uploadFont(http::Response& w, http::Request& r);
  void updateFont(http::Response& w, http::Request& r);
  void deleteFont(http::Response& w, http::Request& r);
  void serveFont(http::Response& w, http::Request& r);
  // ---- Themes (themes/admin.cpp) ----
  /// The names of everything that uses the theme: forms (by their draft or
  /// latest version), then date findings, then booking pages. Throws when
  /// the forms cannot be read; with `strict` also when the date findings or
  /// booking pages cannot, which otherwise count as no use.
  std::vector<std::string> themeUsage(std::int64_t id, bool strict = false);
  /// The titles of the date findings whose settings name the theme, newest
  /// first; none when they cannot be listed.
  std::vector<std::string> pollsUsingTheme(std::int64_t id);
  /// Applies a body to the theme; throws the coded error of the first
  /// refusal, leaving the theme partly changed.
  void applyThemeBody(http::Response& w, store::Theme& t, const themeBody& body);
  void listThemes(http::Response& w, http::Request& r);
  void createTheme(http::Response& w, http::Request& r);
  void getTheme(http::Response& w, http::Request& r);
  void updateTheme(http::Response& w, http::Request& r);
  void deleteTheme(http::Response& w, http::Request& r);
  // ---- File library (files/files.cpp, files/folders.cpp, files/usage.cpp) ----
  /// The stored file of a library file in the folder "images".
  std::filesystem::path imagePath(std::int64_t id) const;
  /// The ids of the library's images (not documents); empty when they
  /// cannot be read.
  std::set<std::int64_t> imageIDs();
  /// Which forms (draft and latest version) and themes use which files.
  /// Throws when forms or themes cannot be read.
  FileUsage fileUsage();
  /// The files that are neither locked nor used, newest first.
  std::vector<store::Image> cleanupCandidates();
  /// Removes the stored file of a deleted row; a failure is ignored.
  void removeImageFile(std::int64_t id);
  void listImages(http::Response& w, http::Request& r);
  void uploadImage(http::Response& w, http::Request& r);
  void updateImage(http::Response& w, http::Request& r);
  void deleteImage(http::Response& w, http::Request& r);
  void serveImage(http::Response& w, http::Request& r);
  void listImageFolders(http::Response& w, http::Request& r);
  void createImageFolder(http::Response& w, http::Request& r);
  void updateImageFolder(http::Response& w, http::Request& r);
  void deleteImageFolder(http::Response& w, http::Request& r);
  void listCleanup(http::Response& w, http::Request& r);
  void cleanupImages(http::Response& w, http::Request& r);
  // ---- Custom field types (fieldtypes/fieldtypes.cpp, fieldtypes/scripts.cpp) ----
  /// The names of the forms whose draft or latest published version has a
  /// custom field of the key, in the order of the form list, each once.
  std::vector<std::string> fieldTypeUsage(std::string_view key);
  /// The publish problems of the definition's custom fields: a field type
  /// that does not exist, or whose value type differs from the field's.
  std::vector<forms::Problem> customProblems(const forms::Definition& def);
  void listFieldTypes(http::Response& w, http::Request& r);
  void createFieldType(http::Response& w, http::Request& r);
  void getFieldType(http::Response& w, http::Request& r);
  void updateFieldType(http::Response& w, http::Request& r);
  void deleteFieldType(http::Response& w, http::Request& r);
  void previewFieldType(http::Response& w, http::Request& r);
  void serveFieldType(http::Response& w, http::Request& r);
  void serveFieldPreview(http::Response& w, http::Request& r);
  // ---- Custom workflow nodes ----
  void listFlowNodes(http::Response& w, http::Request& r);
  void createFlowNode(http::Response& w, http::Request& r);
  void testFlowNode(http::Response& w, http::Request& r);
  void getFlowNode(http::Response& w, http::Request& r);
  void updateFlowNode(http::Response& w, http::Request& r);
  void deleteFlowNode(http::Response& w, http::Request& r);
  // ---- Workflows ----
  void flowNodeUsageAPI(http::Response& w, http::Request& r);
  void listFlows(http::Response& w, http::Request& r);
  void createFlow(http::Response& w, http::Request& r);
  void getFlow(http::Response& w, http::Request& r);
  void updateFlow(http::Response& w, http::Request& r);
  void deleteFlow(http::Response& w, http::Request& r);
  void runFlowTest(http::Response& w, http::Request& r);
  void listFlowRuns(http::Response& w, http::Request& r);
  void getFlowRun(http::Response& w, http::Request& r);
  void listFlowJobs(http::Response& w, http::Request& r);
  void retryFlowJob(http::Response& w, http::Request& r);
  void deleteFlowJob(http::Response& w, http::Request& r);
  void getFlowStore(http::Response& w, http::Request& r);
  void deleteFlowStore(http::Response& w, http::Request& r);
  // ---- Connections and mail settings ----
  void listConnections(http::Response& w, http::Request& r);
  void createConnection(http::Response& w, http::Request& r);
  void updateConnection(http::Response& w, http::Request& r);
  void deleteConnection(http::Response& w, http::Request& r);
  void testConnection(http::Response& w, http::Request& r);
  void connectionSchema(http::Response& w, http::Request& r);
  void connectionTable(http::Response& w, http::Request& r);
  void getMailSettings(http::Response& w, http::Request& r);
  void putMailSettings(http::Response& w, http::Request& r);
  void testMail(http::Response& w, http::Request& r);
  // ---- Admin switch and remote instances (system/, remotes/) ----
  void getSystem(http::Response& w, http::Request& r);
  void putSystem(http::Response& w, http::Request& r);
  /// The token of a remote instance, opened with the context of its row and
  /// address; "" when none is stored, "secret.undecryptable" when it does
  /// not open.
  std::string remoteToken(const store::Remote& r);
  /// Asks another instance's "GET /api/v1/system" with the token (15 s, at
  /// most 1 MiB, no redirect followed) and returns its answer; throws 400
  /// "remote.unreachable", "remote.authFailed", "remote.tokenScope" (for a
  /// 403, or when `remoteScope` is asked and the caller is not "remote") or
  /// "remote.notForms".
  boost::json::object probeRemote(std::string_view url, std::string_view token, bool remoteScope);
  /// Sets the cookie of the chosen remote instance, or clears it for id 0.
  void setRemoteCookie(http::Response& w, const http::Request& r, std::int64_t id);
  /// The remote instance chosen in this browser: none on a headless
  /// instance, without the cookie, for a call with an Authorization header,
  /// without a valid session, or when the instance no longer exists.
  std::optional<store::Remote> activeRemote(const http::Request& r);
  /// Forwards an eligible request to the remote instance chosen in this
  /// browser and streams its answer back (forward.cpp); true when it has
  /// answered, false when the router is to handle the request. `path` is
  /// the request's decoded path.
  bool serveRemote(http::Response& w, http::Request& r, std::string_view path);
  void listRemotes(http::Response& w, http::Request& r);
  void saveRemote(http::Response& w, http::Request& r);
  void deleteRemote(http::Response& w, http::Request& r);
  void selectRemote(http::Response& w, http::Request& r);
  void remoteStatus(http::Response& w, http::Request& r);

  // ---- Manual (docs/) ----
  void listDocs(http::Response& w, http::Request& r);
  void getDoc(http::Response& w, http::Request& r);

  // ---- Inbox and single submissions ----
  void listInbox(http::Response& w, http::Request& r);
  void inboxUnread(http::Response& w, http::Request& r);
  void markRead(http::Response& w, http::Request& r);
  /// The submission of the path value "sid" with its files, and its form;
  /// throws 404 "common.notFound" for an id that no submission has, of
  /// whatever shape (submissions.cpp).
  std::pair<store::Submission, store::Form> submissionFromPath(http::Request& r);
  void getSubmission(http::Response& w, http::Request& r);
  void deleteSubmission(http::Response& w, http::Request& r);
  void submissionFile(http::Response& w, http::Request& r);
  // ---- Public form road ----
  /// The published form of the key with the definition of the version to
  /// serve (the one asked for when it exists, else the latest). Throws 404
  /// "submission.formUnavailable" for a form that does not exist, cannot be
  /// read, was never published or is meant for date findings and bookings
  /// only; a served version that cannot be read throws its store error.
  ServedForm publishedForm(std::string_view key, int version);
  /// The "limit" member of the public form: null without a submission
  /// limit in `def`, else "max", "remaining" and "full" (a failed count
  /// counts 0).
  boost::json::value limitInfo(const store::Form& f, const forms::Definition& def);
  /// Throws 409 "submission.full" (with the parameter "max") unless the form
  /// has fewer complete submissions than `limit`; a failed count counts as
  /// full.
  void limitFull(const store::Form& f, std::int64_t limit);
  /// The submission road inside the boundary of `submit`.
  void receiveSubmission(http::Response& w, http::Request& r);
  /// Stores a new submission, or continues or completes a partial one,
  /// together with the start jobs of the form's `topic` workflows (`amend`
  /// adds to their payload), then wakes the queue. When storing fails the
  /// files placed for it are removed and the failure thrown.
  void storeSubmission(store::Submission& sub, bool continued, std::string_view formKey,
                       std::string_view topic,
                       std::function<void(boost::json::object&)> amend = {});
  /// The partial save of a submission body (partial.cpp).
  void savePartial(http::Response& w, const ServedForm& f,
                   std::optional<store::Submission> continued, const submitBody& body,
                   boost::json::object meta);
  /// Receives the file parts that follow into a new temporary folder, made
  /// when the first file to keep arrives, under an upload slot of `client`
  /// (its limiter address) taken then and held to the end of the body
  /// (uploads.cpp). Throws 503 "submission.busy" when no slot is free, 400
  /// "submission.invalidBody" for a broken body, 500 when the folder cannot
  /// be made, and `AnswersRefused` for a file too large.
  uploads receiveFiles(http::MultipartReader& mr, const forms::Definition& def,
                       const std::string& client);
  /// Makes a new temporary upload folder ".upload-" + a random suffix under
  /// the files folder, making that first when it is missing; throws when it
  /// cannot.
  std::filesystem::path makeUploadDir();
  /// Moves the files the evaluation kept under the submission's folder,
  /// records them and sets their addresses in the data; throws 500 (logged)
  /// when a file cannot be moved, with the files moved so far removed again.
  void placeFiles(store::Submission& s, const forms::Definition& def, forms::Result& res,
                  uploads& up);
  /// Removes the files of `s.Files` from its folder, and the folder when
  /// that leaves it empty.
  void removePlaced(const store::Submission& s);
  void publicForm(http::Response& w, http::Request& r);
  void publicPreflight(http::Response& w, http::Request& r);
  void submit(http::Response& w, http::Request& r);
  void publicStart(http::Response& w, http::Request& r);
  void publicLive(http::Response& w, http::Request& r);
  // ---- Live calls while filling (live.cpp) ----
  /// The core of a live call after its form and start token passed: rate
  /// limit, a live slot, the event, the runs of the matching workflows and
  /// the merge of their answers; answers the call itself.
  void serveLive(http::Response& w, const std::string& formKey, const forms::Definition& def,
                 int version, const liveBody& body, const std::string& limitKey);
  /// The "filling" start nodes of enabled workflows for the form that
  /// `accept` takes, in list and graph order; a failed listing is logged
  /// and gives none.
  std::vector<liveNode> liveNodes(std::string_view formKey,
                                  const std::function<bool(const workflows::Node&)>& accept);
  /// Runs one workflow for a waiting call and waits at most `timeout` for
  /// its answer; the run goes on afterwards, holding `slot` until it ends.
  std::optional<formAnswer> runLive(const workflows::Context& ctx, const std::string& flow,
                                    const std::string& node, std::chrono::seconds timeout,
                                    const workflows::Msg& msg, std::shared_ptr<const void> slot);
  void resume(http::Response& w, http::Request& r);
  void publicEvent(http::Response& w, http::Request& r);
  void hostedPage(http::Response& w, http::Request& r);
  // ---- Date findings: attached forms, state and retention (polls/state.cpp) ----
  /// The form of that id when it may be attached, else the code of why not:
  /// "poll.formUnknown" (missing or unreadable), "poll.formUnpublished" or
  /// "poll.formNotPollOnly".
  std::pair<std::optional<pollForm>, std::string> pollFormByID(std::int64_t formID);
  /// The usable form of the date finding's settings, or nothing.
  std::optional<pollForm> formForPoll(const store::Poll& p);
  /// Deletes the submissions of these ids (malformed and unknown ones are
  /// skipped) with their files and workflow data, logging each in the
  /// submissions' deletion log; a failure is only logged.
  void dropVoteSubmissions(const std::vector<std::string>& ids, std::string_view reason,
                           std::string_view by);
  /// Whether the deadline YYYY-MM-DDTHH:MM, a wall-clock time of the date
  /// finding's zone (UTC when it cannot be loaded), has passed: from its own
  /// minute on. An empty or unreadable text has not.
  bool deadlinePassed(const store::Poll& p, std::string_view deadline);
  /// The effective state of the date finding now.
  pollState stateOf(const store::Poll& p);
  /// Fills `State` and `DeleteAt` of the record and returns it.
  store::Poll& withState(store::Poll& p);
  /// The Unix second from which the date finding counts as closed; 0 while
  /// it does not.
  std::int64_t pollClosedAt(const store::Poll& p);
  /// The Unix second of the planned deletion; 0 when none is planned.
  std::int64_t pollDeleteAt(const store::Poll& p);
  /// Deletes the date finding with its votes, statistics and form answers,
  /// and logs the deletion. Only the deletion of the row can fail it.
  void removePoll(const store::Poll& p, std::string_view reason, std::string_view by);
  /// The date finding of the path value "id"; throws 400 "common.invalidID"
  /// or 404 "common.notFound".
  store::Poll pollFromPath(http::Response& w, http::Request& r);
  void listPollDeletions(http::Response& w, http::Request& r);
  // ---- Date findings: administration, fixing, closing, reopening (polls/admin.cpp) ----
  void listPolls(http::Response& w, http::Request& r);
  void createPoll(http::Response& w, http::Request& r);
  void getPoll(http::Response& w, http::Request& r);
  void updatePoll(http::Response& w, http::Request& r);
  void deletePoll(http::Response& w, http::Request& r);
  void newPollLink(http::Response& w, http::Request& r);
  void setPollPassword(http::Response& w, http::Request& r);
  void listPollVotes(http::Response& w, http::Request& r);
  void deletePollVote(http::Response& w, http::Request& r);
  void fixPoll(http::Response& w, http::Request& r);
  void closePoll(http::Response& w, http::Request& r);
  void reopenPoll(http::Response& w, http::Request& r);
  /// Checks the body and applies it to the record in memory, in the order
  /// of its members; throws the first refusal (400) and stores nothing.
  void applyPollBody(http::Response& w, store::Poll& p, const pollBody& body);
  /// Sets the status of the date finding of the path, with its fixed date
  /// kept or dropped, and answers with it.
  void setPollStatus(http::Response& w, http::Request& r, std::string_view status, bool keepFinal);
  /// `withState` for many, reading each attached form once.
  void withStates(std::vector<store::Poll>& polls);
  // ---- Date findings: the answers of attached forms (polls/attached.cpp) ----
  /// The attached form as a public page gets it: no step names, the custom
  /// field types of the stored definition and its live calls.
  pollPublicForm publicPollForm(const http::Request& r, const pollForm& pf);
  /// A participant's stored answers, read with the definition of the
  /// submission's own version: {answers, files, version, outdated}. Nothing
  /// for a malformed or unknown id, or a submission of another form.
  std::optional<boost::json::object> ownFormAnswers(const pollForm& pf,
                                                    std::string_view submissionID);
  /// Validates and stores the answers of an attached form as a new complete
  /// submission, or in place of `existing`, with the files of `mr` and the
  /// stored files that `body` keeps; `meta` goes under `metaKey` in the
  /// submission's meta data. Answers that need attention are answered 422
  /// here and give nothing; other refusals are thrown, with nothing stored
  /// and no file of the request left behind.
  std::optional<store::Submission> saveAttachedForm(http::Response& w, http::Request& r,
                                                    const pollForm& pf, std::string_view metaKey,
                                                    boost::json::value meta,
                                                    const store::Submission* existing,
                                                    const voteForm* body,
                                                    http::MultipartReader* mr);
  /// `saveAttachedForm` for a vote: meta "poll" {id, name, vote}.
  std::optional<store::Submission> saveVoteForm(http::Response& w, http::Request& r,
                                                const store::Poll& p, const pollForm& pf,
                                                const store::PollVote& v,
                                                const store::Submission* existing,
                                                const voteForm* body, http::MultipartReader* mr);
  // ---- Date findings: the public road (polls/public.cpp) ----
  /// The token of a vote's edit link (24 characters), made anew whenever it
  /// is needed; never stored.
  std::string voteToken(std::string_view voteID);
  /// The vote that the credentials prove, or nothing; with a non-zero
  /// `pollID` only a vote of that date finding.
  std::optional<store::PollVote> ownVote(const std::optional<voteCreds>& creds,
                                         std::int64_t pollID);
  /// Counts the request against the per-address limit of the public
  /// date-finding routes; when it is over, answers 429 "poll.tooMany" and
  /// gives true.
  bool pollLimited(http::Response& w, http::Request& r);
  /// The date finding of the path value "token", behind the rate limit and
  /// its password or the proof of an own vote. Nothing when refused; the
  /// refusal is answered then.
  std::optional<openedPoll> openPoll(http::Response& w, http::Request& r, std::string_view password,
                                     const std::optional<voteCreds>& creds);
  /// The vote of the path value "vid" proved by its token, with its date
  /// finding. Nothing when refused; the refusal (404 "poll.voteGone") is
  /// answered then.
  std::optional<openedPoll> voteByLink(http::Response& w, http::Request& r, std::string_view token);
  /// The answer of a date finding as its page gets it.
  pollAnswer pollData(const http::Request& r, const store::Poll& p,
                      const std::optional<store::PollVote>& own);
  /// What the caller may see of the votes, or nothing.
  std::optional<pollResultsOut> pollResults(const store::Poll& p,
                                            const std::optional<store::PollVote>& own,
                                            const pollSettings& s);
  void publicPoll(http::Response& w, http::Request& r);
  void publicVote(http::Response& w, http::Request& r);
  void pollPage(http::Response& w, http::Request& r);
  // ---- Date findings: calendar files (polls/calendar.cpp) ----
  /// The calendar file of the date finding's fixed date.
  std::string pollICS(const store::Poll& p, const pollSlot& slot);
  void publicPollICS(http::Response& w, http::Request& r);
  void voteICS(http::Response& w, http::Request& r);
  // ---- Date findings: votes and their workflows (polls/votes.cpp, polls/flows.cpp) ----
  /// A new vote through the date finding's link.
  void vote(http::Response& w, http::Request& r);
  /// A change of a vote through its edit link.
  void updateVote(http::Response& w, http::Request& r);
  /// Counts a vote or change against the per-address limit of the date
  /// finding; false, with the 429 written, when it is used up.
  bool pollVoteAllowed(http::Response& w, const http::Request& r, const store::Poll& p);
  /// The live calls of an attached form, through the date finding's link or
  /// a vote's edit link.
  void publicPollLive(http::Response& w, http::Request& r);
  void voteLive(http::Response& w, http::Request& r);
  /// A live call of the date finding's attached form once it was opened.
  void pollLive(http::Response& w, http::Request& r, const store::Poll& p,
                const pollLiveBody& body);
  /// The payload of a date-finding start: the date finding, the vote with its
  /// links, the dates with the vote's answers and the vote's form answers.
  boost::json::object pollPayload(const store::Poll& p, const store::PollVote& v);
  /// `pollPayload` with the vote's submission and its form's key given (none:
  /// no form answers); reads no submission or form.
  boost::json::object pollPayloadWith(const store::Poll& p, const store::PollVote& v,
                                      const store::Submission* s, std::string_view formKey);
  /// The submission payload of a vote's form answers, `meta.poll` with the
  /// vote's edit link.
  boost::json::object votePayload(std::string_view formKey, const store::Submission& s,
                                  const store::PollVote& v);
  /// The personal edit link of a vote under the base (a path without one).
  std::string voteEditURL(std::string_view base, std::string_view voteID);
  /// The start nodes of `kind` for the date finding (setting `poll` empty or
  /// its id); none without a job queue. Read before the transaction that
  /// writes their jobs; a failed listing is logged and matches nothing.
  std::vector<flowStart> pollFlowStarts(std::string_view kind, std::int64_t pollID);
  /// Writes the attached form's own start jobs of a vote's submission in the
  /// vote's transaction.
  void voteSubmissionFlows(store::Tx& tx, const std::vector<flowStart>& starts, const pollForm& pf,
                           const store::Submission& s, const store::PollVote& v,
                           std::string_view kind);
  /// Queues one job per matching start node and payload, all in one
  /// transaction of its own; a failure is logged and fails nothing.
  void triggerPollFlows(std::string_view kind, const store::Poll& p,
                        const std::vector<boost::json::value>& payloads);
  /// The "poll-fixed" starts of a date finding just fixed: one per vote, with
  /// the date finding read again.
  void startFixedFlows(std::int64_t pollID);
  /// The payload of a test run from a date-finding start node.
  boost::json::value samplePollPayload(const workflows::Node& start);
  // ---- Date findings: the edit-link mail (polls/mail.cpp) ----
  /// Composes the mail of the vote's edit link and hands it to `sender`; true
  /// when it was handed over. Never fails.
  bool mailEditLink(const store::Poll& p, const store::PollVote& v, std::string_view token,
                    std::string_view lang);
  // ---- Scheduling statistics (polls/sched.cpp) ----
  /// Counts one event of a date finding or booking page with the dimensions
  /// as a page sent them (cleaned here); a failure is only logged.
  void countSched(std::string_view kind, std::int64_t refID, std::string_view event,
                  std::string_view target, std::int64_t n, std::string_view device,
                  std::string_view site, std::string_view source, std::string_view campaign);
  /// Counts a new booking: "admin" (`admin` set) or "booked", its places,
  /// its weekday and hour in the page's zone when it has a start time, and
  /// its lead time.
  void countBooking(const store::BookingPage& page, const store::Booking& b, bool admin,
                    std::string_view device, std::string_view site, std::string_view source,
                    std::string_view campaign);
  /// The booking page's beacon of its funnel steps; always 204.
  void publicBookingEvent(http::Response& w, http::Request& r);
  // ---- Scheduling statistics report (polls/schedstats.cpp) ----
  void schedStats(http::Response& w, http::Request& r);
  /// The booked places of the page's options (only `typeID` when not empty)
  /// from the first day on; throws when the bookings cannot be read.
  std::vector<occType> occupancy(const store::BookingPage& page, std::string_view firstDay,
                                 std::string_view typeID);
  // ---- CSV exports of votes and bookings (polls/export.cpp) ----
  void exportPollVotes(http::Response& w, http::Request& r);
  void exportBookings(http::Response& w, http::Request& r);
  /// The answers of the submissions behind votes or bookings, flattened,
  /// with file addresses made absolute for the request.
  formAnswers loadFormAnswers(const http::Request& r, const std::vector<std::string>& ids);
  // ---- Booking options and page settings (booking/options.cpp) ----
  /// Checks the body field by field and applies it to the page in memory;
  /// throws the coded error of the first fault (400, or 409 for a taken key
  /// and for options that upcoming bookings still need).
  void applyBookingBody(store::BookingPage& page, const bookingPageBody& body);
  /// Throws 409 "booking.typeInUse" or "booking.slotInUse" when the new
  /// options (cleaned JSON) lack an option or a fixed date, unchanged, that
  /// an upcoming booking of the stored page holds.
  void typesKeepBookings(const store::BookingPage& page, std::string_view types);
  /// The first key among `base`, `base`-2, `base`-3, ... that no page has.
  std::string freeBookingKey(std::string_view base);
  // ---- Offers and capacity (booking/offer.cpp) ----
  /// The offer of every option of the page, in their order, leaving out the
  /// booking `leaveOut`; the administrator's reaches from now without a
  /// horizon. Throws when the bookings cannot be read.
  std::vector<typeOffer> bookingOfferWith(const store::BookingPage& page, std::string_view leaveOut,
                                          bool admin);
  /// The offer of the visitors' page data with every option's dates
  /// written, the same as `bookingOfferWith(page, "", false)`: kept for the
  /// page while its options, settings, zone and bookings stay (read with the
  /// page) and time changes nothing. Throws when the bookings cannot be read.
  visitorOffer publicOffer(const store::BookingPage& page);
  /// The page's options and settings read from its texts, kept from an
  /// earlier read of the same texts when there is one.
  std::shared_ptr<const pageOptions> bookingOptions(const store::BookingPage& page);
  /// Whether the date can be given to the booking `b` (its places and
  /// address), reading the page afresh; run under the booking lock. With a
  /// transaction it reads there, counting what the transaction wrote.
  slotPick pickSlot(const store::BookingPage& page, std::string_view typeID,
                    std::string_view slotID, const store::Booking& b, std::string_view leaveOut,
                    bool admin, store::Tx* tx = nullptr);
  // ---- Booking lock, request limit, token and lookups (booking/bookings.cpp) ----
  /// Counts a public booking request of the client address; when the
  /// address is over its limit, answers 429 "booking.tooMany" and gives true.
  bool bookingLimited(http::Response& w, http::Request& r);
  /// The personal token of a booking (24 characters), never stored.
  std::string bookingToken(std::string_view bookingID);
  /// The attached form of the page's option; nothing when the option does
  /// not exist, has no form or its form cannot be attached.
  std::optional<pollForm> bookingForm(const store::BookingPage& page, std::string_view typeID);
  /// The booking page of the path value "id"; throws 400 "common.invalidID"
  /// or 404 "common.notFound".
  store::BookingPage bookingPageFromPath(http::Response& w, http::Request& r);
  /// The page of "id" and its booking of "bid"; throws as
  /// `bookingPageFromPath`, and 404 "booking.bookingNotFound" for a booking
  /// id that is malformed, missing or of another page.
  std::pair<store::BookingPage, store::Booking> bookingFromPath(http::Response& w,
                                                                http::Request& r);
  /// Every booking of the page as administrators see it, in the order of
  /// `ListBookings`; throws the store's error.
  std::vector<adminBooking> adminBookings(const store::BookingPage& page);
  /// The names of the booking pages whose settings name the theme, in the
  /// order of `ListBookingPages`; none when the pages cannot be read.
  std::vector<std::string> bookingPagesUsingTheme(std::int64_t themeID);
  /// The example start payload of a booking start kind for a test run.
  boost::json::value sampleBookingPayload(const workflows::Node& start);
  // ---- Booking page administration (booking/admin.cpp) ----
  void listBookingPages(http::Response& w, http::Request& r);
  void listBookingDeletions(http::Response& w, http::Request& r);
  void listEmbeddableBookings(http::Response& w, http::Request& r);
  void createBookingPage(http::Response& w, http::Request& r);
  void getBookingPage(http::Response& w, http::Request& r);
  void updateBookingPage(http::Response& w, http::Request& r);
  void deleteBookingPage(http::Response& w, http::Request& r);
  void listBookings(http::Response& w, http::Request& r);
  void deleteBooking(http::Response& w, http::Request& r);
  /// Deletes the booking with its form answers and logs the deletion;
  /// throws the delete's error, while a failed log write is only logged.
  void removeBooking(const store::BookingPage& page, const store::Booking& b,
                     std::string_view reason, std::string_view by);
  // ---- Public booking (booking/public.cpp) ----
  /// The booking page of the path's "key"; answers 404 "booking.notFound"
  /// and gives nothing for a malformed or unknown key.
  std::optional<store::BookingPage> publicBookingPage(http::Response& w, http::Request& r);
  /// Takes the option's date for the booking `b` (name, address, language,
  /// places, submission) under the booking lock, which is held only for
  /// `pickSlot` and the insert: fills in page, option, date and times,
  /// stores it and, in the same transaction, the workflow jobs of `jobs`.
  /// `admin` books without notice or horizon. A conflict gives its code and
  /// stores nothing; a failed insert is logged and gives "booking.changed".
  /// Bookings asked for meanwhile are decided in turn in one transaction.
  reservation reserve(const store::BookingPage& page, std::string_view typeID,
                      std::string_view slotID, store::Booking b, std::string_view leaveOut,
                      bool admin, const bookingJobs* jobs = nullptr);
  /// Decides the queued bookings in their order in one transaction, each in
  /// a savepoint of its own, and commits them together without waiting for
  /// the disk. The caller holds the booking lock of every page of them.
  void decideBookings(const std::vector<queuedBooking*>& batch);
  void publicBooking(http::Response& w, http::Request& r);
  void book(http::Response& w, http::Request& r);
  void bookingPage(http::Response& w, http::Request& r);
  // ---- Booking mails (booking/mail.cpp) ----
  /// Whether mail can be sent: readable settings with SMTP host and sender.
  bool canMail();
  /// Mails a booking event ("confirmed", "moved", "cancelled") with its
  /// calendar file: to the person who booked when `toBooker`, and to the
  /// page's notification address. The mails go through `sender`; the result
  /// is whether the mail to the person was handed over. Never fails.
  bool mailBooking(const store::BookingPage& page, const store::Booking& b, std::string_view kind,
                   std::string_view reason, bool toBooker);
  // ---- Booking workflow starts (booking/flows.cpp) ----
  /// The public base of booking links: `flowBase` without a request and
  /// without trailing "/"; empty when none is known.
  std::string bookingBase();
  /// The start nodes of `kind` for the page (setting `page` empty or its id
  /// as text); none without a job queue. Read before the booking lock; a
  /// failed listing is logged and matches nothing.
  std::vector<flowStart> bookingFlowStarts(std::string_view kind, std::int64_t pageID);
  /// The payload of a booking start; `form` is the attached form's
  /// submission payload (null for none).
  boost::json::object bookingPayload(const store::BookingPage& page, const store::Booking& b,
                                     std::string_view by, boost::json::value form);
  /// The submission payload of the booking's attached-form answers, or null.
  boost::json::value bookingSubmission(const store::Booking& b);
  /// `bookingJobs` of an event, with the attached form's starts for the
  /// submission `s` of the form `formKey` when given.
  bookingJobs bookingJobsFor(std::string_view kind, std::int64_t pageID, std::string_view by,
                             const store::Submission* s = nullptr, std::string_view formKey = {},
                             std::string_view formTopic = "submission");
  /// Writes the jobs of `jobs` for the booking in the caller's transaction;
  /// a failure is thrown and fails it. Call `wakeFlows` once committed.
  void writeBookingFlows(store::Tx& tx, const bookingJobs& jobs, const store::BookingPage& page,
                         const store::Booking& b);
  /// Queues the starts of `kind` for a booking already stored, in one
  /// transaction of their own; failures are logged only.
  void triggerBookingFlows(std::string_view kind, const store::BookingPage& page,
                           const store::Booking& b, std::string_view by);
  // ---- Booking calendars and feed (booking/calendar.cpp) ----
  /// The calendar file of one booking with the method "PUBLISH", "REQUEST"
  /// or "CANCEL"; the organizer of the last two comes from the mail sender.
  std::string bookingICS(const store::BookingPage& page, const store::Booking& b,
                         std::string_view method);
  /// Hands `f` the events of the page's dates that start in [from, to)
  /// (Unix seconds; `to` 0 is open-ended), sorted by date and start. The
  /// booked dates are read a batch at a time, so that memory does not grow
  /// with them; throws when they cannot be read.
  void eachPageEvent(const store::BookingPage& page, std::int64_t from, std::int64_t to,
                     const std::function<void(const icsEvent&)>& f);
  void publicBookingICS(http::Response& w, http::Request& r);
  void adminBookingICS(http::Response& w, http::Request& r);
  void downloadBookingCalendar(http::Response& w, http::Request& r);
  void setBookingFeed(http::Response& w, http::Request& r);
  void bookingFeed(http::Response& w, http::Request& r);
  // ---- Personal booking link (booking/manage.cpp) ----
  /// The page and booking of the path value "bid" that `token` opens, after
  /// counting the request against the booking request limit (429
  /// "booking.tooMany"). A malformed id, a wrong token, a missing booking or
  /// page all answer the same 404 "booking.manageGone"; nothing then.
  std::optional<std::pair<store::BookingPage, store::Booking>> bookingByLink(
      http::Response& w, http::Request& r, std::string_view token);
  /// Moves the booking to the date `slotID` of its own option under the
  /// booking lock, leaving the booking `leaveOut` out of the counts; on
  /// success `b` holds the moved booking as stored, and the jobs of `jobs`
  /// are written with it. Gives the conflict code, empty on success.
  std::string moveBooking(const store::BookingPage& page, store::Booking& b,
                          std::string_view slotID, std::string_view leaveOut, bool admin,
                          const bookingJobs* jobs = nullptr);
  /// The jobs of a change of the booking by its personal link: the starts of
  /// `kind` by "visitor", with the booking's form answers in their payload.
  bookingJobs changeJobs(std::string_view kind, const store::BookingPage& page,
                         const store::Booking& b);
  /// The attached form whose answers the booking's personal link may change,
  /// with the booking's saved answers; nothing when the page does not allow
  /// it, the booking is not booked or has no answers of that form.
  std::optional<std::pair<pollForm, boost::json::object>> editableForm(
      const store::BookingPage& page, const store::Booking& b);
  /// The booking as its personal page shows it.
  boost::json::object bookingView(const store::BookingPage& page, const store::Booking& b);
  void publicManage(http::Response& w, http::Request& r);
  void publicReschedule(http::Response& w, http::Request& r);
  void publicCancel(http::Response& w, http::Request& r);
  void publicEditForm(http::Response& w, http::Request& r);
  // ---- Administrator's booking actions (booking/adminbook.cpp) ----
  void adminOffer(http::Response& w, http::Request& r);
  void adminBook(http::Response& w, http::Request& r);
  void adminCancelBooking(http::Response& w, http::Request& r);
  /// Cancels a booked booking for the host (`by` the author) together with
  /// the jobs of `jobs` ("booking-cancelled" by "admin"), in one transaction;
  /// `b` becomes the booking as cancelled. Throws `ErrNotFound` when it is
  /// no longer booked.
  void hostCancel(const store::BookingPage& page, store::Booking& b, std::string_view reason,
                  std::string_view by, const bookingJobs& jobs);
  /// What follows a cancellation by the host once no lock is held: the
  /// "cancelled" mails (to the person only with `notify`) and the count of
  /// "cancel_host".
  void afterHostCancel(const store::BookingPage& page, const store::Booking& b,
                       std::string_view reason, bool notify);
  // ---- Cancelling and reopening fixed dates (booking/slotcancel.cpp) ----
  void cancelSlots(http::Response& w, http::Request& r);
  void reopenSlots(http::Response& w, http::Request& r);
  /// Sets (`cancel`) or removes the cancellation marks of a fixed date and
  /// the dates its scope takes along, cancelling their bookings when
  /// setting.
  void setSlotCancel(http::Response& w, http::Request& r, bool cancel);
  // ---- Embed script ----
  void embedScript(http::Response& w, http::Request& r);

 private:
  friend std::unique_ptr<Server> New(store::Store& st, Config cfg);
  // `stateOf`, `pollClosedAt` and `pollDeleteAt` with whether a usable form
  // is attached already known, so that a pass over many date findings reads
  // each form once.
  pollState stateWith(const store::Poll& p, const pollSettings& s, bool form);
  std::int64_t closedAtWith(const store::Poll& p, const pollSettings& s, bool form);
  std::int64_t deleteAtWith(const store::Poll& p, const pollSettings& s, bool form);
  // Answers 200 with the date finding read again after a status change.
  void answerPollStatus(http::Response& w, std::int64_t id);
  Server(store::Store& st, Config completed);
};

}  // namespace velmora::server
