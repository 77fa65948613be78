// The route table: every route of the HTTP interface, registered once by
// `routes` in a fixed order, each wrapped route with its access level and
// the flags the access wrapper reads (sign-in routes, form listings). The
// health, version and unknown-route answers live here; every
// other handler lives in its area's file.
#include "http/respond.hpp"
#include "http/static.hpp"
#include "server/access.hpp"
#include "server/mcp/mcp.hpp"
#include "server/server.hpp"

namespace velmora::server {

// Fills `mux` in three ways, and which one a route uses decides what stands in front of its
// handler. `handle` takes an access level and optional flags, `publicRoute` puts the method behind
// `withPublicHeaders`, and `mux.handle` with `bound` registers it bare. Handlers look up the
// wildcards in braces by name, as `saveRemote` does with `pathID(r, "id")`, so renaming one here
// breaks such a handler. Requests that match no specific pattern end in the prefixes registered
// last.
void Server::routes() {
  // The handler keeps `this` and a copy of the method pointer, so the server must stay at its
  // place in memory for as long as `mux` may call it.
  auto bound = [this](Method m) -> http::Handler {
    return [this, m](http::Response& w, http::Request& r) { (this->*m)(w, r); };
  };
  // The form road's API answers embedding pages, errors included (access.hpp).
  auto publicRoute = [this, &bound](const std::string& pattern, Method m) {
    // `bound` is held by reference here, which works because `publicRoute` is used only while this
    // function runs; the handler it returns owns its captures.
    mux.handle(pattern, withPublicHeaders(pattern, bound(m)));
  };
  // Answers without touching the store or the configuration, so a success shows that the process
  // serves requests and no more.
  const http::Handler healthz = [](http::Response& w, http::Request&) {
    boost::json::object body;
    body["ok"] = true;
    http::writeJSON(w, 200, body);
  };
  const http::Handler getVersion = [this](http::Response& w, http::Request&) {
    boost::json::object body;
    body["version"] = cfg.Version;
    http::writeJSON(w, 200, body);
  };
  // Gives programs that call the API an error with a code, where the fall-back for "/" would
  // answer with the admin or plain text.
  const http::Handler unknownRoute = [](http::Response& w, http::Request&) {
    http::writeCode(w, 404, "common.unknownRoute", "unknown API route");
  };

  // Health and version
  mux.handle("GET /healthz", healthz);
  // Unlike "/healthz" this takes an access level, so the version is not told to everyone who can
  // reach the port.
  handle("GET /api/v1/version", accessRead, getVersion);

  // Sign-in, own account, sign-in providers, accounts and API tokens
  handle("GET /api/v1/auth/status", accessPublic, &Server::authStatus, kSignInRoute);
  // Setup and login come before a session exists, so the level has to be public; asking for a
  // session would lock everyone out.
  handle("POST /api/v1/auth/setup", accessPublic, &Server::authSetup, kSignInRoute);
  handle("POST /api/v1/auth/login", accessPublic, &Server::authLogin, kSignInRoute);
  handle("POST /api/v1/auth/logout", accessPublic, &Server::authLogout, kSignInRoute);
  handle("POST /api/v1/auth/password", accessSession, &Server::authPassword, kSignInRoute);
  handle("PUT /api/v1/auth/email", accessSession, &Server::authEmail);
  handle("DELETE /api/v1/auth/identities/{iid}", accessSession, &Server::authUnlink);
  handle("GET /api/v1/auth/sso/{id}/start", accessPublic, &Server::ssoStart, kSignInRoute);
  // Linking adds an identity to an account that is signed in, hence the session; "start" above
  // works without one.
  handle("POST /api/v1/auth/sso/{id}/link", accessSession, &Server::ssoLinkStart, kSignInRoute);
  handle("GET /api/v1/auth/sso/{id}/callback", accessPublic, &Server::ssoCallback, kSignInRoute);
  handle("POST /api/v1/auth/sso/{id}/backchannel", accessPublic, &Server::ssoBackchannel,
         kSignInRoute);
  handle("GET /api/v1/sso", accessSession, &Server::getSSO);
  handle("POST /api/v1/sso/providers", accessSession, &Server::saveSSOProvider);
  // The same method as for POST: creating has no {id}, changing has one.
  handle("PUT /api/v1/sso/providers/{id}", accessSession, &Server::saveSSOProvider);
  handle("DELETE /api/v1/sso/providers/{id}", accessSession, &Server::deleteSSOProvider);
  handle("POST /api/v1/sso/test", accessSession, &Server::testSSOProvider);
  handle("GET /api/v1/users", accessSession, &Server::listUsers);
  handle("POST /api/v1/users", accessSession, &Server::createUser);
  handle("DELETE /api/v1/users/{id}", accessSession, &Server::deleteUser);
  handle("PUT /api/v1/users/{id}/password", accessSession, &Server::resetPassword);
  handle("PUT /api/v1/users/{id}", accessSession, &Server::updateUser);
  handle("DELETE /api/v1/users/{id}/identities/{iid}", accessSession, &Server::unlinkIdentity);
  handle("GET /api/v1/tokens", accessSession, &Server::listTokens);
  // Creating a token takes a session; with a lower level a token could be used to make further
  // tokens.
  handle("POST /api/v1/tokens", accessSession, &Server::createToken);
  handle("DELETE /api/v1/tokens/{id}", accessSession, &Server::deleteToken);

  // Forms, their submissions and statistics
  handle("GET /api/v1/forms", accessRead, &Server::listForms, kFormsListing);
  // Within forms, reading asks for `accessRead` and each change for `accessWrite`, also where the
  // change is a POST on a sub-path.
  handle("POST /api/v1/forms", accessWrite, &Server::createForm);
  handle("GET /api/v1/forms/{id}", accessRead, &Server::getForm);
  handle("PUT /api/v1/forms/{id}", accessWrite, &Server::updateForm);
  handle("DELETE /api/v1/forms/{id}", accessWrite, &Server::deleteForm);
  handle("POST /api/v1/forms/{id}/duplicate", accessWrite, &Server::duplicateForm);
  handle("POST /api/v1/forms/{id}/publish", accessWrite, &Server::publishForm);
  handle("POST /api/v1/forms/{id}/discard", accessWrite, &Server::discardDraft);
  handle("GET /api/v1/forms/{id}/versions", accessRead, &Server::listFormVersions);
  handle("GET /api/v1/forms/{id}/versions/{version}", accessRead, &Server::getFormVersion);
  handle("GET /api/v1/forms/{id}/submissions", accessRead, &Server::listSubmissions);
  handle("GET /api/v1/forms/{id}/submissions.csv", accessRead, &Server::exportSubmissions);
  // A POST because a DELETE request has no dependable meaning for a body, and the path alone does
  // not say which submissions are meant.
  handle("POST /api/v1/forms/{id}/submissions/delete", accessWrite, &Server::deleteSubmissions);
  handle("GET /api/v1/forms/{id}/deletions", accessRead, &Server::listDeletions);
  handle("GET /api/v1/forms/{id}/stats", accessRead, &Server::formStats);
  handle("GET /api/v1/stats", accessRead, &Server::statsDashboard);

  // Date findings
  handle("GET /api/v1/polls", accessRead, &Server::listPolls);
  handle("GET /api/v1/polls/deletions", accessRead, &Server::listPollDeletions);
  handle("POST /api/v1/polls", accessWrite, &Server::createPoll);
  // "polls/deletions" above also fits this pattern. The fixed segment has to win, or `getPoll`
  // would be handed "deletions" as an id.
  handle("GET /api/v1/polls/{id}", accessRead, &Server::getPoll);
  handle("PUT /api/v1/polls/{id}", accessWrite, &Server::updatePoll);
  handle("DELETE /api/v1/polls/{id}", accessWrite, &Server::deletePoll);
  handle("POST /api/v1/polls/{id}/link", accessWrite, &Server::newPollLink);
  handle("PUT /api/v1/polls/{id}/password", accessWrite, &Server::setPollPassword);
  handle("GET /api/v1/polls/{id}/votes", accessRead, &Server::listPollVotes);
  handle("DELETE /api/v1/polls/{id}/votes/{vid}", accessWrite, &Server::deletePollVote);
  handle("POST /api/v1/polls/{id}/fix", accessWrite, &Server::fixPoll);
  handle("POST /api/v1/polls/{id}/close", accessWrite, &Server::closePoll);
  handle("POST /api/v1/polls/{id}/reopen", accessWrite, &Server::reopenPoll);
  handle("GET /api/v1/polls/{id}/votes.csv", accessRead, &Server::exportPollVotes);

  // Booking pages and bookings
  handle("GET /api/v1/booking-pages", accessRead, &Server::listBookingPages);
  handle("GET /api/v1/booking-pages/deletions", accessRead, &Server::listBookingDeletions);
  // Carries the same listing flag as "GET /api/v1/forms", so the access wrapper sees both lists
  // alike. It sits beside {id} as a fixed segment, as "deletions" does.
  handle("GET /api/v1/booking-pages/embed", accessRead, &Server::listEmbeddableBookings,
         kFormsListing);
  handle("GET /api/v1/stats/scheduling", accessRead, &Server::schedStats);
  handle("POST /api/v1/booking-pages", accessWrite, &Server::createBookingPage);
  handle("GET /api/v1/booking-pages/{id}", accessRead, &Server::getBookingPage);
  handle("PUT /api/v1/booking-pages/{id}", accessWrite, &Server::updateBookingPage);
  handle("DELETE /api/v1/booking-pages/{id}", accessWrite, &Server::deleteBookingPage);
  handle("GET /api/v1/booking-pages/{id}/bookings", accessRead, &Server::listBookings);
  handle("GET /api/v1/booking-pages/{id}/bookings.csv", accessRead, &Server::exportBookings);
  handle("GET /api/v1/booking-pages/{id}/calendar.ics", accessRead,
         &Server::downloadBookingCalendar);
  handle("POST /api/v1/booking-pages/{id}/feed", accessWrite, &Server::setBookingFeed);
  handle("POST /api/v1/booking-pages/{id}/slots/cancel", accessWrite, &Server::cancelSlots);
  handle("POST /api/v1/booking-pages/{id}/slots/reopen", accessWrite, &Server::reopenSlots);
  handle("DELETE /api/v1/booking-pages/{id}/bookings/{bid}", accessWrite, &Server::deleteBooking);
  handle("GET /api/v1/booking-pages/{id}/bookings/{bid}/event.ics", accessRead,
         &Server::adminBookingICS);
  handle("POST /api/v1/booking-pages/{id}/bookings", accessWrite, &Server::adminBook);
  handle("POST /api/v1/booking-pages/{id}/bookings/{bid}/cancel", accessWrite,
         &Server::adminCancelBooking);
  handle("GET /api/v1/booking-pages/{id}/offer", accessRead, &Server::adminOffer);

  // Backup
  handle("GET /api/v1/backup", accessWrite, &Server::exportBackup);
  // The export above asks for write although it is a GET, and the import for a session: both go
  // beyond the usual level for their method.
  handle("POST /api/v1/backup", accessSession, &Server::importBackup);

  // File library
  handle("GET /api/v1/images", accessRead, &Server::listImages);
  handle("POST /api/v1/images", accessWrite, &Server::uploadImage);
  // Listing is a GET, but it asks for the same level as the POST that does the cleanup, so whoever
  // sees the list may also act on it.
  handle("GET /api/v1/images/cleanup", accessWrite, &Server::listCleanup);
  handle("POST /api/v1/images/cleanup", accessWrite, &Server::cleanupImages);
  handle("PATCH /api/v1/images/{id}", accessWrite, &Server::updateImage);
  handle("DELETE /api/v1/images/{id}", accessWrite, &Server::deleteImage);
  handle("GET /api/v1/image-folders", accessRead, &Server::listImageFolders);
  handle("POST /api/v1/image-folders", accessWrite, &Server::createImageFolder);
  handle("PATCH /api/v1/image-folders/{id}", accessWrite, &Server::updateImageFolder);
  handle("DELETE /api/v1/image-folders/{id}", accessWrite, &Server::deleteImageFolder);
  // Registered without an access level, so that visitors without an account can load these files.
  mux.handle("GET /img/{id}", bound(&Server::serveImage));
  // One method serves both paths, so it must do without {name} on "/img/".
  mux.handle("GET /dl/{id}/{name}", bound(&Server::serveImage));

  // Fonts
  handle("GET /api/v1/fonts", accessRead, &Server::listFonts);
  handle("POST /api/v1/fonts", accessWrite, &Server::uploadFont);
  handle("PUT /api/v1/fonts/{id}", accessWrite, &Server::updateFont);
  handle("DELETE /api/v1/fonts/{id}", accessWrite, &Server::deleteFont);
  mux.handle("GET /fonts/{file}", bound(&Server::serveFont));

  // Themes
  handle("GET /api/v1/themes", accessRead, &Server::listThemes);
  handle("POST /api/v1/themes", accessWrite, &Server::createTheme);
  handle("GET /api/v1/themes/{id}", accessRead, &Server::getTheme);
  handle("PUT /api/v1/themes/{id}", accessWrite, &Server::updateTheme);
  handle("DELETE /api/v1/themes/{id}", accessWrite, &Server::deleteTheme);

  // Custom workflow nodes
  handle("GET /api/v1/flow-nodes", accessWrite, &Server::listFlowNodes);
  // The reading routes for flow nodes ask for `accessWrite` too, unlike those for forms and
  // themes.
  handle("POST /api/v1/flow-nodes", accessWrite, &Server::createFlowNode);
  handle("POST /api/v1/flow-nodes/test", accessWrite, &Server::testFlowNode);
  handle("GET /api/v1/flow-nodes/{id}", accessWrite, &Server::getFlowNode);
  handle("PUT /api/v1/flow-nodes/{id}", accessWrite, &Server::updateFlowNode);
  handle("DELETE /api/v1/flow-nodes/{id}", accessWrite, &Server::deleteFlowNode);

  // Field types
  handle("GET /api/v1/field-types", accessWrite, &Server::listFieldTypes);
  // A field type's script runs in the admin and on the hosted pages with the
  // rights of whoever looks, so writing one takes what creating a token takes.
  handle("POST /api/v1/field-types", accessSession, &Server::createFieldType);
  handle("POST /api/v1/field-types/preview", accessSession, &Server::previewFieldType);
  handle("GET /api/v1/field-types/{id}", accessWrite, &Server::getFieldType);
  handle("PUT /api/v1/field-types/{id}", accessSession, &Server::updateFieldType);
  // Deleting brings no new script in, and write access is enough.
  handle("DELETE /api/v1/field-types/{id}", accessWrite, &Server::deleteFieldType);
  // Has one segment more than the pattern below, so a preview file is not taken for a field type.
  mux.handle("GET /fields/preview/{file}", bound(&Server::serveFieldPreview));
  mux.handle("GET /fields/{file}", bound(&Server::serveFieldType));

  // Workflows
  handle("GET /api/v1/flow-nodes/{id}/usage", accessWrite, &Server::flowNodeUsageAPI);
  // All workflow routes ask for `accessWrite`, the reading ones included, so read access does not
  // reach flows, their runs or their store.
  handle("GET /api/v1/flows", accessWrite, &Server::listFlows);
  handle("POST /api/v1/flows", accessWrite, &Server::createFlow);
  handle("GET /api/v1/flows/{id}", accessWrite, &Server::getFlow);
  handle("PUT /api/v1/flows/{id}", accessWrite, &Server::updateFlow);
  handle("DELETE /api/v1/flows/{id}", accessWrite, &Server::deleteFlow);
  handle("POST /api/v1/flows/{id}/run", accessWrite, &Server::runFlowTest);
  handle("GET /api/v1/flows/{id}/runs", accessWrite, &Server::listFlowRuns);
  handle("GET /api/v1/flows/{id}/runs/{run}", accessWrite, &Server::getFlowRun);
  handle("GET /api/v1/flows/{id}/jobs", accessWrite, &Server::listFlowJobs);
  handle("POST /api/v1/flows/{id}/jobs/{job}/retry", accessWrite, &Server::retryFlowJob);
  handle("DELETE /api/v1/flows/{id}/jobs/{job}", accessWrite, &Server::deleteFlowJob);
  handle("GET /api/v1/flows/{id}/store", accessWrite, &Server::getFlowStore);
  handle("DELETE /api/v1/flows/{id}/store", accessWrite, &Server::deleteFlowStore);

  // Connections and mail settings
  handle("GET /api/v1/connections", accessSession, &Server::listConnections);
  // Everything from the list above down to the mail test asks for a session, reading included, so
  // read or write access alone opens neither connections nor mail settings.
  handle("POST /api/v1/connections", accessSession, &Server::createConnection);
  handle("PUT /api/v1/connections/{cid}", accessSession, &Server::updateConnection);
  handle("DELETE /api/v1/connections/{cid}", accessSession, &Server::deleteConnection);
  handle("POST /api/v1/connections/{cid}/test", accessSession, &Server::testConnection);
  handle("GET /api/v1/connections/{cid}/schema", accessSession, &Server::connectionSchema);
  handle("GET /api/v1/connections/{cid}/tables/{tid}", accessSession, &Server::connectionTable);
  handle("GET /api/v1/settings/mail", accessSession, &Server::getMailSettings);
  handle("PUT /api/v1/settings/mail", accessSession, &Server::putMailSettings);
  handle("POST /api/v1/settings/mail/test", accessSession, &Server::testMail);

  // Inbox and single submissions
  handle("GET /api/v1/submissions", accessRead, &Server::listInbox);
  // Again a fixed segment beside a wildcard: "unread" must not end up as {sid}.
  handle("GET /api/v1/submissions/unread", accessRead, &Server::inboxUnread);
  // Read level although it is a POST: whoever may read the inbox may also mark entries as read.
  handle("POST /api/v1/submissions/read", accessRead, &Server::markRead);
  handle("GET /api/v1/submissions/{sid}", accessRead, &Server::getSubmission);
  handle("DELETE /api/v1/submissions/{sid}", accessWrite, &Server::deleteSubmission);
  handle("GET /api/v1/submissions/{sid}/files/{fid}", accessRead, &Server::submissionFile);

  // Public form road
  publicRoute("GET /api/v1/public/forms/{key}", &Server::publicForm);
  // Browsers send this OPTIONS request before a cross-origin POST with a JSON body, and hold the
  // POST back if the answer does not allow it. A new route for such a POST thus needs its OPTIONS
  // partner.
  publicRoute("OPTIONS /api/v1/public/forms/{key}", &Server::publicPreflight);
  publicRoute("POST /api/v1/public/forms/{key}/submissions", &Server::submit);
  publicRoute("POST /api/v1/public/forms/{key}/start", &Server::publicStart);
  publicRoute("POST /api/v1/public/forms/{key}/live", &Server::publicLive);
  publicRoute("POST /api/v1/public/forms/{key}/resume", &Server::resume);
  publicRoute("OPTIONS /api/v1/public/forms/{key}/resume", &Server::publicPreflight);
  publicRoute("OPTIONS /api/v1/public/forms/{key}/live", &Server::publicPreflight);
  publicRoute("OPTIONS /api/v1/public/forms/{key}/start", &Server::publicPreflight);
  publicRoute("POST /api/v1/public/forms/{key}/event", &Server::publicEvent);
  publicRoute("OPTIONS /api/v1/public/forms/{key}/event", &Server::publicPreflight);
  publicRoute("OPTIONS /api/v1/public/forms/{key}/submissions", &Server::publicPreflight);
  mux.handle("GET /f/{key}", bound(&Server::hostedPage));

  // Public date finding
  mux.handle("POST /api/v1/public/polls/{token}", bound(&Server::publicPoll));
  // The poll routes are registered bare and have no OPTIONS partners, so they suit pages from this
  // server, such as "/p/{token}", rather than foreign ones.
  mux.handle("POST /api/v1/public/polls/{token}/votes", bound(&Server::vote));
  mux.handle("POST /api/v1/public/votes/{vid}", bound(&Server::publicVote));
  mux.handle("POST /api/v1/public/votes/{vid}/update", bound(&Server::updateVote));
  mux.handle("POST /api/v1/public/polls/{token}/event.ics", bound(&Server::publicPollICS));
  mux.handle("GET /api/v1/public/votes/{vid}/event.ics", bound(&Server::voteICS));
  mux.handle("POST /api/v1/public/polls/{token}/live", bound(&Server::publicPollLive));
  mux.handle("POST /api/v1/public/votes/{vid}/live", bound(&Server::voteLive));
  mux.handle("GET /p/{token}", bound(&Server::pollPage));

  // Public booking, calendar feed and embed script
  publicRoute("GET /api/v1/public/booking-pages/{key}", &Server::publicBooking);
  mux.handle("OPTIONS /api/v1/public/booking-pages/{key}", bound(&Server::publicPreflight));
  publicRoute("POST /api/v1/public/booking-pages/{key}/bookings", &Server::book);
  mux.handle("POST /api/v1/public/booking-pages/{key}/event", bound(&Server::publicBookingEvent));
  mux.handle("OPTIONS /api/v1/public/booking-pages/{key}/bookings",
             bound(&Server::publicPreflight));
  // A plain GET without special headers needs no preflight, so this path has no OPTIONS partner.
  publicRoute("GET /api/v1/public/bookings/{bid}/event.ics", &Server::publicBookingICS);
  // From here on {bid} alone names the booking; the path no longer holds the key of the page.
  publicRoute("POST /api/v1/public/bookings/{bid}", &Server::publicManage);
  publicRoute("POST /api/v1/public/bookings/{bid}/reschedule", &Server::publicReschedule);
  publicRoute("POST /api/v1/public/bookings/{bid}/cancel", &Server::publicCancel);
  publicRoute("POST /api/v1/public/bookings/{bid}/form", &Server::publicEditForm);
  mux.handle("OPTIONS /api/v1/public/bookings/{bid}", bound(&Server::publicPreflight));
  mux.handle("OPTIONS /api/v1/public/bookings/{bid}/reschedule", bound(&Server::publicPreflight));
  mux.handle("OPTIONS /api/v1/public/bookings/{bid}/cancel", bound(&Server::publicPreflight));
  mux.handle("OPTIONS /api/v1/public/bookings/{bid}/form", bound(&Server::publicPreflight));
  mux.handle("GET /b/{key}", bound(&Server::bookingPage));
  mux.handle("GET /cal/{file}", bound(&Server::bookingFeed));
  mux.handle("GET /embed.js", bound(&Server::embedScript));

  // Admin switch, remote instances and manual
  handle("GET /api/v1/system", accessWrite, &Server::getSystem);
  // Changing the setting takes a session. The GET above is at write level and is the route
  // `probeRemote` calls with its bearer token, so another level there would change what the probe
  // from another instance gets.
  handle("PUT /api/v1/system", accessSession, &Server::putSystem);
  handle("GET /api/v1/remotes", accessSession, &Server::listRemotes);
  handle("POST /api/v1/remotes", accessSession, &Server::saveRemote);
  // No POST exists on "remotes/{id}", so "select" cannot be read as an id.
  handle("POST /api/v1/remotes/select", accessSession, &Server::selectRemote);
  // `saveRemote` is registered for POST and PUT and reads {id} only when the method is not POST.
  handle("PUT /api/v1/remotes/{id}", accessSession, &Server::saveRemote);
  handle("DELETE /api/v1/remotes/{id}", accessSession, &Server::deleteRemote);
  handle("GET /api/v1/remotes/{id}/status", accessSession, &Server::remoteStatus);
  handle("GET /api/v1/docs", accessRead, &Server::listDocs);
  handle("GET /api/v1/docs/{name}", accessRead, &Server::getDoc);

  // Fall-backs
  mux.handle("/api/", unknownRoute);
  // Built once here and handed the server itself, which must therefore outlive it.
  mux.handle("/mcp", newMCP(*this));
  if (cfg.AdminFS != nullptr) {
    // The prefix "/" takes what nothing else matched; "/api/" is the longer one, so a mistyped API
    // path gets the coded 404 and not the admin.
    mux.handle("/", adminHandler());
  } else {
    // Without the admin files the API, the public pages and "/mcp" stay registered; only the rest
    // is answered with a plain 404.
    mux.handle("/", http::plainNotFound);
  }
}

}  // namespace velmora::server
