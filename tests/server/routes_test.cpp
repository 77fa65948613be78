// The whole route table, walked row by row: each pattern reaches its handler,
// and each kind of caller gets what its access level allows (a stand-in's 501
// names the handler, which shows it was reached).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "server/access.hpp"
#include "server/server_testing.hpp"
#include "store/store.hpp"

namespace velmora::server {
namespace {

using testing::TestServer;

// Bare routes are registered without the access wrapper.
constexpr int kBare = -1;

// One row is one registered route: the method, a single space, then the path with its wildcards in
// braces. walk, pathOf and PatternsAreRegisteredExactly split the pattern at its first space, so
// the string must match the registered one character for character. The string_view members point
// at string literals, which live as long as the program.
struct Row {
  std::string_view pattern;
  // Either kBare or one of the access constants. It is a plain int so that -1 can stand beside
  // them, and expected() tests for kBare before it switches on the level.
  int level;
  // Serves only as the failure text when a row answers 501. Nothing compares it with the handler
  // that really ran.
  std::string_view handler;
};

// Rows 1 to 193 of the table; the three fall-backs are tested on their own.
const Row kRows[] = {
    {"GET /healthz", kBare, "healthz"},
    {"GET /api/v1/version", accessRead, "getVersion"},
    {"GET /api/v1/auth/status", accessPublic, "authStatus"},
    {"POST /api/v1/auth/setup", accessPublic, "authSetup"},
    {"POST /api/v1/auth/login", accessPublic, "authLogin"},
    {"POST /api/v1/auth/logout", accessPublic, "authLogout"},
    {"POST /api/v1/auth/password", accessSession, "authPassword"},
    {"PUT /api/v1/auth/email", accessSession, "authEmail"},
    {"DELETE /api/v1/auth/identities/{iid}", accessSession, "authUnlink"},
    {"GET /api/v1/auth/sso/{id}/start", accessPublic, "ssoStart"},
    {"POST /api/v1/auth/sso/{id}/link", accessSession, "ssoLinkStart"},
    {"GET /api/v1/auth/sso/{id}/callback", accessPublic, "ssoCallback"},
    {"POST /api/v1/auth/sso/{id}/backchannel", accessPublic, "ssoBackchannel"},
    {"GET /api/v1/sso", accessSession, "getSSO"},
    {"POST /api/v1/sso/providers", accessSession, "saveSSOProvider"},
    {"PUT /api/v1/sso/providers/{id}", accessSession, "saveSSOProvider"},
    {"DELETE /api/v1/sso/providers/{id}", accessSession, "deleteSSOProvider"},
    {"POST /api/v1/sso/test", accessSession, "testSSOProvider"},
    {"GET /api/v1/users", accessSession, "listUsers"},
    {"POST /api/v1/users", accessSession, "createUser"},
    {"DELETE /api/v1/users/{id}", accessSession, "deleteUser"},
    {"PUT /api/v1/users/{id}/password", accessSession, "resetPassword"},
    {"PUT /api/v1/users/{id}", accessSession, "updateUser"},
    {"DELETE /api/v1/users/{id}/identities/{iid}", accessSession, "unlinkIdentity"},
    {"GET /api/v1/tokens", accessSession, "listTokens"},
    {"POST /api/v1/tokens", accessSession, "createToken"},
    {"DELETE /api/v1/tokens/{id}", accessSession, "deleteToken"},
    {"GET /api/v1/forms", accessRead, "listForms"},
    {"POST /api/v1/forms", accessWrite, "createForm"},
    {"GET /api/v1/forms/{id}", accessRead, "getForm"},
    {"PUT /api/v1/forms/{id}", accessWrite, "updateForm"},
    {"DELETE /api/v1/forms/{id}", accessWrite, "deleteForm"},
    {"POST /api/v1/forms/{id}/duplicate", accessWrite, "duplicateForm"},
    {"POST /api/v1/forms/{id}/publish", accessWrite, "publishForm"},
    {"POST /api/v1/forms/{id}/discard", accessWrite, "discardDraft"},
    {"GET /api/v1/forms/{id}/versions", accessRead, "listFormVersions"},
    {"GET /api/v1/forms/{id}/versions/{version}", accessRead, "getFormVersion"},
    {"GET /api/v1/forms/{id}/submissions", accessRead, "listSubmissions"},
    {"GET /api/v1/forms/{id}/submissions.csv", accessRead, "exportSubmissions"},
    {"POST /api/v1/forms/{id}/submissions/delete", accessWrite, "deleteSubmissions"},
    {"GET /api/v1/forms/{id}/deletions", accessRead, "listDeletions"},
    {"GET /api/v1/forms/{id}/stats", accessRead, "formStats"},
    {"GET /api/v1/stats", accessRead, "statsDashboard"},
    {"GET /api/v1/polls", accessRead, "listPolls"},
    {"GET /api/v1/polls/deletions", accessRead, "listPollDeletions"},
    {"POST /api/v1/polls", accessWrite, "createPoll"},
    {"GET /api/v1/polls/{id}", accessRead, "getPoll"},
    {"PUT /api/v1/polls/{id}", accessWrite, "updatePoll"},
    {"DELETE /api/v1/polls/{id}", accessWrite, "deletePoll"},
    {"POST /api/v1/polls/{id}/link", accessWrite, "newPollLink"},
    {"PUT /api/v1/polls/{id}/password", accessWrite, "setPollPassword"},
    {"GET /api/v1/polls/{id}/votes", accessRead, "listPollVotes"},
    {"DELETE /api/v1/polls/{id}/votes/{vid}", accessWrite, "deletePollVote"},
    {"POST /api/v1/polls/{id}/fix", accessWrite, "fixPoll"},
    {"POST /api/v1/polls/{id}/close", accessWrite, "closePoll"},
    {"POST /api/v1/polls/{id}/reopen", accessWrite, "reopenPoll"},
    {"GET /api/v1/polls/{id}/votes.csv", accessRead, "exportPollVotes"},
    {"GET /api/v1/booking-pages", accessRead, "listBookingPages"},
    {"GET /api/v1/booking-pages/deletions", accessRead, "listBookingDeletions"},
    {"GET /api/v1/booking-pages/embed", accessRead, "listEmbeddableBookings"},
    {"GET /api/v1/stats/scheduling", accessRead, "schedStats"},
    {"POST /api/v1/booking-pages", accessWrite, "createBookingPage"},
    {"GET /api/v1/booking-pages/{id}", accessRead, "getBookingPage"},
    {"PUT /api/v1/booking-pages/{id}", accessWrite, "updateBookingPage"},
    {"DELETE /api/v1/booking-pages/{id}", accessWrite, "deleteBookingPage"},
    {"GET /api/v1/booking-pages/{id}/bookings", accessRead, "listBookings"},
    {"GET /api/v1/booking-pages/{id}/bookings.csv", accessRead, "exportBookings"},
    {"GET /api/v1/booking-pages/{id}/calendar.ics", accessRead, "downloadBookingCalendar"},
    {"POST /api/v1/booking-pages/{id}/feed", accessWrite, "setBookingFeed"},
    {"POST /api/v1/booking-pages/{id}/slots/cancel", accessWrite, "cancelSlots"},
    {"POST /api/v1/booking-pages/{id}/slots/reopen", accessWrite, "reopenSlots"},
    {"DELETE /api/v1/booking-pages/{id}/bookings/{bid}", accessWrite, "deleteBooking"},
    {"GET /api/v1/booking-pages/{id}/bookings/{bid}/event.ics", accessRead, "adminBookingICS"},
    {"POST /api/v1/booking-pages/{id}/bookings", accessWrite, "adminBook"},
    {"POST /api/v1/booking-pages/{id}/bookings/{bid}/cancel", accessWrite, "adminCancelBooking"},
    {"GET /api/v1/booking-pages/{id}/offer", accessRead, "adminOffer"},
    {"GET /api/v1/backup", accessWrite, "exportBackup"},
    {"POST /api/v1/backup", accessSession, "importBackup"},
    {"GET /api/v1/images", accessRead, "listImages"},
    {"POST /api/v1/images", accessWrite, "uploadImage"},
    {"GET /api/v1/images/cleanup", accessWrite, "listCleanup"},
    {"POST /api/v1/images/cleanup", accessWrite, "cleanupImages"},
    {"PATCH /api/v1/images/{id}", accessWrite, "updateImage"},
    {"DELETE /api/v1/images/{id}", accessWrite, "deleteImage"},
    {"GET /api/v1/image-folders", accessRead, "listImageFolders"},
    {"POST /api/v1/image-folders", accessWrite, "createImageFolder"},
    {"PATCH /api/v1/image-folders/{id}", accessWrite, "updateImageFolder"},
    {"DELETE /api/v1/image-folders/{id}", accessWrite, "deleteImageFolder"},
    {"GET /img/{id}", kBare, "serveImage"},
    {"GET /dl/{id}/{name}", kBare, "serveImage"},
    {"GET /api/v1/fonts", accessRead, "listFonts"},
    {"POST /api/v1/fonts", accessWrite, "uploadFont"},
    {"PUT /api/v1/fonts/{id}", accessWrite, "updateFont"},
    {"DELETE /api/v1/fonts/{id}", accessWrite, "deleteFont"},
    {"GET /fonts/{file}", kBare, "serveFont"},
    {"GET /api/v1/themes", accessRead, "listThemes"},
    {"POST /api/v1/themes", accessWrite, "createTheme"},
    {"GET /api/v1/themes/{id}", accessRead, "getTheme"},
    {"PUT /api/v1/themes/{id}", accessWrite, "updateTheme"},
    {"DELETE /api/v1/themes/{id}", accessWrite, "deleteTheme"},
    {"GET /api/v1/flow-nodes", accessWrite, "listFlowNodes"},
    {"POST /api/v1/flow-nodes", accessWrite, "createFlowNode"},
    {"POST /api/v1/flow-nodes/test", accessWrite, "testFlowNode"},
    {"GET /api/v1/flow-nodes/{id}", accessWrite, "getFlowNode"},
    {"PUT /api/v1/flow-nodes/{id}", accessWrite, "updateFlowNode"},
    {"DELETE /api/v1/flow-nodes/{id}", accessWrite, "deleteFlowNode"},
    {"GET /api/v1/field-types", accessWrite, "listFieldTypes"},
    {"POST /api/v1/field-types", accessSession, "createFieldType"},
    {"POST /api/v1/field-types/preview", accessSession, "previewFieldType"},
    {"GET /api/v1/field-types/{id}", accessWrite, "getFieldType"},
    {"PUT /api/v1/field-types/{id}", accessSession, "updateFieldType"},
    {"DELETE /api/v1/field-types/{id}", accessWrite, "deleteFieldType"},
    {"GET /fields/preview/{file}", kBare, "serveFieldPreview"},
    {"GET /fields/{file}", kBare, "serveFieldType"},
    {"GET /api/v1/flow-nodes/{id}/usage", accessWrite, "flowNodeUsageAPI"},
    {"GET /api/v1/flows", accessWrite, "listFlows"},
    {"POST /api/v1/flows", accessWrite, "createFlow"},
    {"GET /api/v1/flows/{id}", accessWrite, "getFlow"},
    {"PUT /api/v1/flows/{id}", accessWrite, "updateFlow"},
    {"DELETE /api/v1/flows/{id}", accessWrite, "deleteFlow"},
    {"POST /api/v1/flows/{id}/run", accessWrite, "runFlowTest"},
    {"GET /api/v1/flows/{id}/runs", accessWrite, "listFlowRuns"},
    {"GET /api/v1/flows/{id}/runs/{run}", accessWrite, "getFlowRun"},
    {"GET /api/v1/flows/{id}/jobs", accessWrite, "listFlowJobs"},
    {"POST /api/v1/flows/{id}/jobs/{job}/retry", accessWrite, "retryFlowJob"},
    {"DELETE /api/v1/flows/{id}/jobs/{job}", accessWrite, "deleteFlowJob"},
    {"GET /api/v1/flows/{id}/store", accessWrite, "getFlowStore"},
    {"DELETE /api/v1/flows/{id}/store", accessWrite, "deleteFlowStore"},
    {"GET /api/v1/connections", accessSession, "listConnections"},
    {"POST /api/v1/connections", accessSession, "createConnection"},
    {"PUT /api/v1/connections/{cid}", accessSession, "updateConnection"},
    {"DELETE /api/v1/connections/{cid}", accessSession, "deleteConnection"},
    {"POST /api/v1/connections/{cid}/test", accessSession, "testConnection"},
    {"GET /api/v1/connections/{cid}/schema", accessSession, "connectionSchema"},
    {"GET /api/v1/connections/{cid}/tables/{tid}", accessSession, "connectionTable"},
    {"GET /api/v1/settings/mail", accessSession, "getMailSettings"},
    {"PUT /api/v1/settings/mail", accessSession, "putMailSettings"},
    {"POST /api/v1/settings/mail/test", accessSession, "testMail"},
    {"GET /api/v1/submissions", accessRead, "listInbox"},
    {"GET /api/v1/submissions/unread", accessRead, "inboxUnread"},
    {"POST /api/v1/submissions/read", accessRead, "markRead"},
    {"GET /api/v1/submissions/{sid}", accessRead, "getSubmission"},
    {"DELETE /api/v1/submissions/{sid}", accessWrite, "deleteSubmission"},
    {"GET /api/v1/submissions/{sid}/files/{fid}", accessRead, "submissionFile"},
    {"GET /api/v1/public/forms/{key}", kBare, "publicForm"},
    {"OPTIONS /api/v1/public/forms/{key}", kBare, "publicPreflight"},
    {"POST /api/v1/public/forms/{key}/submissions", kBare, "submit"},
    {"POST /api/v1/public/forms/{key}/start", kBare, "publicStart"},
    {"POST /api/v1/public/forms/{key}/live", kBare, "publicLive"},
    {"POST /api/v1/public/forms/{key}/resume", kBare, "resume"},
    {"OPTIONS /api/v1/public/forms/{key}/resume", kBare, "publicPreflight"},
    {"OPTIONS /api/v1/public/forms/{key}/live", kBare, "publicPreflight"},
    {"OPTIONS /api/v1/public/forms/{key}/start", kBare, "publicPreflight"},
    {"POST /api/v1/public/forms/{key}/event", kBare, "publicEvent"},
    {"OPTIONS /api/v1/public/forms/{key}/event", kBare, "publicPreflight"},
    {"OPTIONS /api/v1/public/forms/{key}/submissions", kBare, "publicPreflight"},
    {"GET /f/{key}", kBare, "hostedPage"},
    {"POST /api/v1/public/polls/{token}", kBare, "publicPoll"},
    {"POST /api/v1/public/polls/{token}/votes", kBare, "vote"},
    {"POST /api/v1/public/votes/{vid}", kBare, "publicVote"},
    {"POST /api/v1/public/votes/{vid}/update", kBare, "updateVote"},
    {"POST /api/v1/public/polls/{token}/event.ics", kBare, "publicPollICS"},
    {"GET /api/v1/public/votes/{vid}/event.ics", kBare, "voteICS"},
    {"POST /api/v1/public/polls/{token}/live", kBare, "publicPollLive"},
    {"POST /api/v1/public/votes/{vid}/live", kBare, "voteLive"},
    {"GET /p/{token}", kBare, "pollPage"},
    {"GET /api/v1/public/booking-pages/{key}", kBare, "publicBooking"},
    {"OPTIONS /api/v1/public/booking-pages/{key}", kBare, "publicPreflight"},
    {"POST /api/v1/public/booking-pages/{key}/bookings", kBare, "book"},
    {"POST /api/v1/public/booking-pages/{key}/event", kBare, "publicBookingEvent"},
    {"OPTIONS /api/v1/public/booking-pages/{key}/bookings", kBare, "publicPreflight"},
    {"GET /api/v1/public/bookings/{bid}/event.ics", kBare, "publicBookingICS"},
    {"POST /api/v1/public/bookings/{bid}", kBare, "publicManage"},
    {"POST /api/v1/public/bookings/{bid}/reschedule", kBare, "publicReschedule"},
    {"POST /api/v1/public/bookings/{bid}/cancel", kBare, "publicCancel"},
    {"POST /api/v1/public/bookings/{bid}/form", kBare, "publicEditForm"},
    {"OPTIONS /api/v1/public/bookings/{bid}", kBare, "publicPreflight"},
    {"OPTIONS /api/v1/public/bookings/{bid}/reschedule", kBare, "publicPreflight"},
    {"OPTIONS /api/v1/public/bookings/{bid}/cancel", kBare, "publicPreflight"},
    {"OPTIONS /api/v1/public/bookings/{bid}/form", kBare, "publicPreflight"},
    {"GET /b/{key}", kBare, "bookingPage"},
    {"GET /cal/{file}", kBare, "bookingFeed"},
    {"GET /embed.js", kBare, "embedScript"},
    {"GET /api/v1/system", accessWrite, "getSystem"},
    {"PUT /api/v1/system", accessSession, "putSystem"},
    {"GET /api/v1/remotes", accessSession, "listRemotes"},
    {"POST /api/v1/remotes", accessSession, "saveRemote"},
    {"POST /api/v1/remotes/select", accessSession, "selectRemote"},
    {"PUT /api/v1/remotes/{id}", accessSession, "saveRemote"},
    {"DELETE /api/v1/remotes/{id}", accessSession, "deleteRemote"},
    {"GET /api/v1/remotes/{id}/status", accessSession, "remoteStatus"},
    {"GET /api/v1/docs", accessRead, "listDocs"},
    {"GET /api/v1/docs/{name}", accessRead, "getDoc"},
};

// The kinds of caller the walk can send. A new one needs a label in name(), a branch or a
// fall-through in expected(), and a secret in the map of each test that walks it, since walk looks
// the secret up with at(), which throws on a missing key.
enum class Caller {
  none,
  readToken,
  writeToken,
  formsToken,
  remoteToken,
  remoteReadFlag,  // a "remote" token is always made with write access
  sessionWithCSRF,
  sessionNoCSRF,
};

// Gives the label used in the failure trace. The switch has no default on purpose of the warning
// compilers can give when an enumerator is left out; the return after it covers the path where no
// case matches.
const char* name(Caller c) {
  switch (c) {
    case Caller::none:
      return "none";
    case Caller::readToken:
      return "read-only token";
    case Caller::writeToken:
      return "write token";
    case Caller::formsToken:
      return "forms token";
    case Caller::remoteToken:
      return "remote token";
    case Caller::remoteReadFlag:
      return "remote token (asked read-only)";
    case Caller::sessionWithCSRF:
      return "session with X-VL-CSRF";
    case Caller::sessionNoCSRF:
      return "session without X-VL-CSRF";
  }
  return "";
}

// The predicted answer. A default-built value means that the access check lets the request
// through, and walk then checks only that no refusal came back, because the handler's own status
// differs from row to row.
struct Outcome {
  int status = 0;  // 0: the handler runs
  std::string code;
};

// What the access rules prescribe for a caller on a row.
Outcome expected(const Row& row, std::string_view method, Caller caller, bool headless) {
  // The order of the checks below is part of the expectation: a request that breaks several rules
  // must get the answer of the first one. Bare rows leave at once, so even a session without the
  // CSRF header is expected to get through on POST /api/v1/public/polls/{token}.
  if (row.level == kBare) return {};
  bool user = caller == Caller::sessionWithCSRF || caller == Caller::sessionNoCSRF;
  // This must come before the CSRF check. Otherwise a headless POST with a bare cookie would be
  // predicted as 403 auth.csrfMissing, although the cookie counts for nothing there. With both
  // variables reset, GET /api/v1/forms on a headless instance yields 401 auth.required for a
  // session.
  if (headless && user) {
    // The cookie is ignored: such a caller counts as none.
    user = false;
    caller = Caller::none;
  }
  // Applies at every level except bare, public rows included: POST /api/v1/auth/login with a
  // session cookie but no header is expected to give 403, while the same session passes on GET
  // /api/v1/auth/status. Token callers are exempt because user is false for them.
  if (user && caller == Caller::sessionNoCSRF && method != "GET" && method != "HEAD") {
    return {403, "auth.csrfMissing"};
  }
  // Both remote callers are treated alike, so a remote token requested without write access must
  // still pass accessWrite rows such as POST /api/v1/forms.
  const bool remote = caller == Caller::remoteToken || caller == Caller::remoteReadFlag;
  // Covers only POST and GET below the auth path. PUT /api/v1/auth/email and DELETE
  // /api/v1/auth/identities/{iid} are left to the session rule in the next check, which spares
  // remote tokens. So on a headless instance a remote token gets 404 for POST
  // /api/v1/auth/password but passes the access check for PUT /api/v1/auth/email.
  const bool authPrefix =
      row.pattern.starts_with("POST /api/v1/auth/") || row.pattern.starts_with("GET /api/v1/auth/");
  // Runs before the scope and level checks, so a route that is switched off looks absent instead
  // of forbidden. On a headless instance a write token on GET /api/v1/users gets 404 here, not the
  // 401 auth.sessionRequired it gets otherwise, and a forms token there gets 404 rather than 403
  // auth.tokenScope.
  if (headless && (authPrefix || (row.level == accessSession && !remote))) {
    return {404, "system.headless"};
  }
  // A forms token is held to these two patterns whatever the row's level, so even the public GET
  // /api/v1/auth/status answers 403. Because this precedes the level switch, a forms token on POST
  // /api/v1/forms is refused for its scope, not for being read-only.
  if (caller == Caller::formsToken && row.pattern != "GET /api/v1/forms" &&
      row.pattern != "GET /api/v1/booking-pages/embed") {
    return {403, "auth.tokenScope"};
  }
  const bool anyone = caller != Caller::none;
  // Only the level is left to decide here. accessPublic has no case of its own and goes through
  // default, which lets the caller pass.
  switch (row.level) {
    case accessRead:
      if (!anyone) return {401, "auth.required"};
      break;
    case accessWrite:
      if (!anyone) return {401, "auth.required"};
      // A missing credential is 401, a credential with too little access is 403. For POST
      // /api/v1/forms that makes 401 for no caller, 403 for the read-only token, and a pass for
      // the write token.
      if (caller == Caller::readToken || caller == Caller::formsToken) {
        return {403, "auth.tokenReadOnly"};
      }
      break;
    case accessSession:
      // Ordinary tokens get the same 401 as no credential at all, whether or not they can write:
      // GET /api/v1/tokens with a write token gives auth.sessionRequired. A remote token stands in
      // for a signed-in user here.
      if (!user && !remote) return {401, "auth.sessionRequired"};
      break;
    default:
      break;
  }
  return {};
}

// Holds every status and code pair that expected() can return. walk uses it the other way round,
// to show that an allowed request was not refused, so a refusal added to expected() must be added
// here too or it could slip through unnoticed. Status and code are matched together: a handler's
// own 404 with another code is no refusal.
const std::set<std::pair<int, std::string>> kRefusals = {
    {403, "auth.csrfMissing"}, {404, "system.headless"},    {403, "auth.tokenScope"},
    {401, "auth.required"},    {403, "auth.tokenReadOnly"}, {401, "auth.sessionRequired"},
};

// A request path that the pattern matches: every wildcard becomes an id that
// names nothing (a file name where the handler serves files), so that real
// handlers change nothing while the walk goes on.
std::string pathOf(std::string_view pattern) {
  // Drops the method and the space, leaving the path that the loop below fills in.
  std::string path(pattern.substr(pattern.find(' ') + 1));
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '{') {
      // The wildcard's name lies between the braces, and only the exact name "file" gets a file
      // name. "/fonts/{file}" becomes "/fonts/x.js", while "/api/v1/users/{id}/identities/{iid}"
      // becomes "/api/v1/users/987654/identities/987654". Every opening brace needs its closing
      // one, since the result of find is used unchecked.
      const auto end = path.find('}', i);
      out += path.substr(i + 1, end - i - 1) == "file" ? "x.js" : "987654";
      // Leaves i on the closing brace; the loop's own increment then steps past it.
      i = end;
    } else {
      out += path[i];
    }
  }
  return out;
}

// Shares the walk between the tests and keeps no state itself. Each test builds its own server and
// hands it in, so nothing one test stores reaches another.
class RouteWalk : public ::testing::Test {
 protected:
  // `secrets` holds a token secret per token caller and the account id
  // (as text) per session caller: each request gets a fresh session, since
  // a real sign-out handler ends the one it is called with.
  void walk(TestServer& ts, const std::map<Caller, std::string>& secrets,
            const std::vector<Caller>& callers, bool headless) {
    // All requests of a walk go to the same server, row by row in table order, so whatever a
    // handler stores is still there for the rows after it. The expectations therefore rest only on
    // the access rules and not on the data a handler finds.
    for (const Row& row : kRows) {
      const std::string method(row.pattern.substr(0, row.pattern.find(' ')));
      const std::string path = pathOf(row.pattern);
      for (Caller caller : callers) {
        // The checks below are EXPECT ones, so a failing row does not stop the walk; this trace
        // tells which row and which caller a failure belongs to.
        SCOPED_TRACE(std::string(row.pattern) + " as " + name(caller));
        http::Call c;
        c.method = method;
        c.target = path;
        const std::string& secret = secrets.at(caller);
        if (caller == Caller::sessionWithCSRF || caller == Caller::sessionNoCSRF) {
          // For session callers the secret is the account id in decimal, and std::stoll turns it
          // back into the number that CreateSession takes. It would throw on text that is not a
          // number, such as the empty secret of Caller::none.
          const std::string session = ts.store().CreateSession(std::stoll(secret));
          c.headers.push_back({"Cookie", "vl_session=" + session});
          if (caller == Caller::sessionWithCSRF) c.headers.push_back({"X-VL-CSRF", "1"});
        } else if (!secret.empty()) {
          c.headers.push_back({"Authorization", "Bearer " + secret});
        }
        const http::Recorded got = ts.call(c);
        const std::string code = testing::codeOf(got);
        const Outcome want = expected(row, method, caller, headless);
        // A refusal must match in both status and code, since two refusals can share a status:
        // auth.required and auth.sessionRequired are both 401. The remaining checks are for
        // requests that got through, hence the continue.
        if (want.status != 0) {
          EXPECT_EQ(got.status, want.status);
          EXPECT_EQ(code, want.code);
          continue;
        }
        // The handler ran: no refusal of the wrapper. Handlers that need a signed-in user refuse a
        // token caller with the same answer as the wrapper would.
        const bool ownRefusal = code == "auth.sessionRequired" &&
                                row.pattern.find(" /api/v1/auth/") != std::string_view::npos;
        // The exemption is limited to this one code on auth paths, of any method. It matters for a
        // remote token on a row like PUT /api/v1/auth/email: the wrapper lets it in, and the
        // handler may still want a real user. The same code on any other path counts as a failure.
        if (!ownRefusal) {
          EXPECT_FALSE(kRefusals.contains({got.status, code})) << got.body;
        }
        EXPECT_NE(got.status, 501) << row.handler;
      }
    }
  }
};

// The full matrix on a normal instance: every Caller on every row, with the admin side switched
// on.
TEST_F(RouteWalk, EveryRowReachesItsHandlerForEveryCaller) {
  TestServer ts;
  const std::map<Caller, std::string> secrets = {
      {Caller::none, ""},
      {Caller::readToken, ts.token(false)},
      {Caller::writeToken, ts.token(true)},
      {Caller::formsToken, ts.token(true, "forms")},
      {Caller::remoteToken, ts.token(true, "remote")},
      {Caller::remoteReadFlag, ts.token(false, "remote")},
      {Caller::sessionWithCSRF, std::to_string(ts.user())},
      {Caller::sessionNoCSRF, std::to_string(ts.user())},
  };
  std::vector<Caller> callers;
  // The list is taken from the map's keys, so a caller cannot be walked without having a secret.
  for (const auto& [c, s] : secrets) callers.push_back(c);
  walk(ts, secrets, callers, false);
}

// The same table with the admin side switched off by the configuration. One session caller is
// enough, because expected() turns both kinds into Caller::none before the CSRF rule is looked at.
TEST_F(RouteWalk, HeadlessInstance) {
  Config cfg;
  cfg.Headless = true;
  TestServer ts(cfg);
  const std::map<Caller, std::string> secrets = {
      {Caller::none, ""},
      {Caller::writeToken, ts.token(true)},
      {Caller::formsToken, ts.token(true, "forms")},
      {Caller::remoteToken, ts.token(true, "remote")},
      {Caller::sessionWithCSRF, std::to_string(ts.user())},
  };
  std::vector<Caller> callers;
  for (const auto& [c, s] : secrets) callers.push_back(c);
  walk(ts, secrets, callers, true);
}

// Here the configuration is left at its defaults and the stored setting alone switches the admin
// side off. The expectations are the headless ones, so both switches must lead to the same
// answers.
TEST_F(RouteWalk, AdminSwitchedOffInTheStoreActsHeadless) {
  TestServer ts(Config{}, [](store::Store& st) { st.SetSetting("admin_disabled", "1"); });
  const std::map<Caller, std::string> secrets = {
      {Caller::none, ""},
      {Caller::remoteToken, ts.token(true, "remote")},
      {Caller::sessionWithCSRF, std::to_string(ts.user())},
  };
  walk(ts, secrets, {Caller::none, Caller::remoteToken, Caller::sessionWithCSRF}, true);
}

// Asks the mux directly which pattern it picks, without sending a request, so access rules play no
// part. The filled-in path must lead back to its own row: "/api/v1/polls/deletions" has to resolve
// to the literal pattern and not to "/api/v1/polls/{id}". As the whole string is compared, a
// renamed wildcard fails as well.
TEST(RouteTable, PatternsAreRegisteredExactly) {
  TestServer ts;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.pattern);
    const std::string method(row.pattern.substr(0, row.pattern.find(' ')));
    EXPECT_EQ(ts.server().mux.patternFor(method, pathOf(row.pattern)), std::string(row.pattern));
  }
  // The fall-backs carry no method and match by path alone. An unknown API path lands on "/api/",
  // and PUT /f/abc goes to "/" because the table has only a GET for /f/{key}.
  EXPECT_EQ(ts.server().mux.patternFor("GET", "/api/v2/x"), "/api/");
  EXPECT_EQ(ts.server().mux.patternFor("DELETE", "/mcp"), "/mcp");
  EXPECT_EQ(ts.server().mux.patternFor("PUT", "/f/abc"), "/");
}

// Sends whole requests through the server, to pin down what the mux and the fall-backs answer
// where patterns overlap, do not exist or need a cleaned path.
TEST(RouteTable, DispatchCases) {
  TestServer ts;
  struct Case {
    std::string method, target;
    int wantStatus;
    std::string wantCode;      // JSON code, or "" when the answer is not JSON
    std::string wantHandler;   // stand-in reached, or ""
    std::string wantLocation;  // for 301
  };
  // A write token satisfies the read-level rows among the cases, so a 200 or a 404 is not hidden
  // behind a 401.
  const std::string tok = ts.token(true);
  // A known path with a method that has no route is answered as an unknown route, not with 405:
  // /api/v1/version has only a GET, and /api/v1/images/{id} only PATCH and DELETE. A trailing
  // slash makes a different path too, so /api/v1/forms/ is not the form list.
  const Case cases[] = {
      {"GET", "/api/v1/polls/deletions", 200, "", "", ""},
      {"GET", "/api/v1/booking-pages/embed", 200, "", "", ""},
      {"GET", "/api/v1/booking-pages/deletions", 200, "", "", ""},
      // The script routes answer an unknown script with the plain 404.
      {"GET", "/fields/preview/x.js", 404, "", "", ""},
      {"GET", "/fields/x.js", 404, "", "", ""},
      // A library file that does not exist: the plain 404.
      {"GET", "/dl/12/report.pdf", 404, "", "", ""},
      {"DELETE", "/api/v1/version", 404, "common.unknownRoute", "", ""},
      {"GET", "/api/v1/images/5", 404, "common.unknownRoute", "", ""},
      {"OPTIONS", "/api/v1/forms", 404, "common.unknownRoute", "", ""},
      {"GET", "/api/v1/forms/", 404, "common.unknownRoute", "", ""},
      {"GET", "/api/", 404, "common.unknownRoute", "", ""},
      {"GET", "/api/v2/forms", 404, "common.unknownRoute", "", ""},
      {"GET", "/api", 301, "", "", "/api/"},
      {"GET", "/api//v1/forms", 301, "", "", "/api/v1/forms"},
      {"GET", "/api/v1/x/../forms?q=1", 301, "", "", "/api/v1/forms?q=1"},
      // The MCP endpoint takes every method: it answers other methods than
      // POST itself, and POST only with a JSON body.
      {"GET", "/mcp", 405, "", "", ""},
      {"POST", "/mcp", 415, "", "", ""},
      {"DELETE", "/mcp", 405, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    http::Call call;
    call.method = c.method;
    call.target = c.target;
    call.headers = {{"Authorization", "Bearer " + tok}};
    const auto got = ts.call(call);
    EXPECT_EQ(got.status, c.wantStatus);
    // Checked for every case, so one with an empty wantCode also asserts that the answer carries
    // no error code.
    EXPECT_EQ(testing::codeOf(got), c.wantCode);
    if (!c.wantHandler.empty()) {
      EXPECT_EQ(testing::bodyJSON(got).at("params").at("handler").as_string(), c.wantHandler);
    }
    // The redirects go to the cleaned path: a doubled slash shrinks to one, and "x/.." cancels
    // out. The query must survive, so "/api/v1/x/../forms?q=1" leads to "/api/v1/forms?q=1".
    if (!c.wantLocation.empty()) {
      EXPECT_EQ(got.headers.get("Location"), c.wantLocation);
    }
  }
}

// Compares bodies byte for byte, so the order of the JSON keys and the closing newline are part of
// what is fixed here.
TEST(RouteTable, HealthAndVersion) {
  TestServer ts;
  auto health = ts.get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"ok\":true}\n");
  // The table has no HEAD row: the GET route has to answer HEAD as well, with the same status but
  // an empty body.
  http::Call head;
  head.method = "HEAD";
  head.target = "/healthz";
  auto h = ts.call(head);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");

  // The version sits at accessRead: without a credential the request is refused, and a read-only
  // token is enough to get the answer.
  auto noAuth = ts.get("/api/v1/version");
  EXPECT_EQ(noAuth.status, 401);
  EXPECT_EQ(noAuth.body, "{\"code\":\"auth.required\",\"error\":\"authentication required\"}\n");
  auto ok = ts.get("/api/v1/version", {{"Authorization", "Bearer " + ts.token(false)}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"version\":\"dev\"}\n");

  // Sent without a credential, yet the answer is the unknown route and not auth.required, so the
  // API fall-back replies before any sign-in is asked for.
  auto unknown = ts.get("/api/v9");
  EXPECT_EQ(unknown.body, "{\"code\":\"common.unknownRoute\",\"error\":\"unknown API route\"}\n");
}

}  // namespace
}  // namespace velmora::server
