// Stand-in handlers of the areas that are not built yet: each answers 501
// "common.notImplemented" and names itself. An area that lands deletes its
// lines here.
#include "http/respond.hpp"
#include "server/server.hpp"

namespace velmora::server {

namespace {

// Writes the one answer that all stub handlers share. It takes only the response, so a stub has no
// way to let the request influence the result: the same handler gives the same answer for every
// path, query and body. `handler` is the only part that differs between callers.
void notImplemented(http::Response& w, std::string_view handler) {
  // The status, code and message are fixed, so a client can test for "common.notImplemented"
  // alone. The name travels beside them as the value of "handler": a call to `getPoll` carries
  // "getPoll" there. It is turned from a view into a string of its own for the call.
  http::writeCode(w, 501, "common.notImplemented", "not implemented yet", "handler",
                  std::string(handler));
}

}  // namespace

// One line per handler, so that an area removes exactly its own lines.
// clang-format off
void Server::authEmail(http::Response& w, http::Request&) { notImplemented(w, "authEmail"); }
// The request parameter stays unnamed in these one-line handlers because none of them reads it.
// The name in the literal is typed by hand and the compiler does not compare it with the method,
// so renaming a handler means changing both places.
void Server::authUnlink(http::Response& w, http::Request&) { notImplemented(w, "authUnlink"); }
// The sign-in handlers from here to `testSSOProvider` leave `SSOState` alone: no client slot is
// filled and neither mutex is taken.
void Server::ssoStart(http::Response& w, http::Request&) { notImplemented(w, "ssoStart"); }
void Server::ssoLinkStart(http::Response& w, http::Request&) { notImplemented(w, "ssoLinkStart"); }
void Server::ssoCallback(http::Response& w, http::Request&) { notImplemented(w, "ssoCallback"); }
// No logout token is read here, so nothing is entered in `usedLogoutTokens` and no session ends.
void Server::ssoBackchannel(http::Response& w, http::Request&) { notImplemented(w, "ssoBackchannel"); }
// Answers with an error instead of an empty provider list, so a caller can tell an area that does
// not exist yet from one with nothing configured.
void Server::getSSO(http::Response& w, http::Request&) { notImplemented(w, "getSSO"); }
// Nothing is stored, so there is no read-then-write of the provider list that `ssoSaveMu` would
// have to keep in order.
void Server::saveSSOProvider(http::Response& w, http::Request&) { notImplemented(w, "saveSSOProvider"); }
void Server::deleteSSOProvider(http::Response& w, http::Request&) { notImplemented(w, "deleteSSOProvider"); }
void Server::testSSOProvider(http::Response& w, http::Request&) { notImplemented(w, "testSSOProvider"); }
// The answer is written without any change to the account, so a client must not take a request
// that reached this handler as applied.
void Server::updateUser(http::Response& w, http::Request&) { notImplemented(w, "updateUser"); }
void Server::unlinkIdentity(http::Response& w, http::Request&) { notImplemented(w, "unlinkIdentity"); }
// The poll handlers start here. The list handlers answer 501 as well, never an empty list with
// 200, so "no polls" and "no poll support" stay distinct.
void Server::listPolls(http::Response& w, http::Request&) { notImplemented(w, "listPolls"); }
void Server::listPollDeletions(http::Response& w, http::Request&) { notImplemented(w, "listPollDeletions"); }
void Server::createPoll(http::Response& w, http::Request&) { notImplemented(w, "createPoll"); }
void Server::getPoll(http::Response& w, http::Request&) { notImplemented(w, "getPoll"); }
void Server::updatePoll(http::Response& w, http::Request&) { notImplemented(w, "updatePoll"); }
void Server::deletePoll(http::Response& w, http::Request&) { notImplemented(w, "deletePoll"); }
void Server::newPollLink(http::Response& w, http::Request&) { notImplemented(w, "newPollLink"); }
void Server::setPollPassword(http::Response& w, http::Request&) { notImplemented(w, "setPollPassword"); }
void Server::listPollVotes(http::Response& w, http::Request&) { notImplemented(w, "listPollVotes"); }
void Server::deletePollVote(http::Response& w, http::Request&) { notImplemented(w, "deletePollVote"); }
void Server::fixPoll(http::Response& w, http::Request&) { notImplemented(w, "fixPoll"); }
// Closing and reopening keep no state between calls: any order and any number of repeats gives the
// same 501.
void Server::closePoll(http::Response& w, http::Request&) { notImplemented(w, "closePoll"); }
void Server::reopenPoll(http::Response& w, http::Request&) { notImplemented(w, "reopenPoll"); }
// An export gives the coded error too, so a client has to check the status before it saves the
// body as a file.
void Server::exportPollVotes(http::Response& w, http::Request&) { notImplemented(w, "exportPollVotes"); }
void Server::listBookingPages(http::Response& w, http::Request&) { notImplemented(w, "listBookingPages"); }
void Server::listBookingDeletions(http::Response& w, http::Request&) { notImplemented(w, "listBookingDeletions"); }
void Server::listEmbeddableBookings(http::Response& w, http::Request&) { notImplemented(w, "listEmbeddableBookings"); }
// Does not reach the statistics store, unlike `formStats` and `statsDashboard`, which sum real
// counters.
void Server::schedStats(http::Response& w, http::Request&) { notImplemented(w, "schedStats"); }
void Server::createBookingPage(http::Response& w, http::Request&) { notImplemented(w, "createBookingPage"); }
void Server::getBookingPage(http::Response& w, http::Request&) { notImplemented(w, "getBookingPage"); }
void Server::updateBookingPage(http::Response& w, http::Request&) { notImplemented(w, "updateBookingPage"); }
void Server::deleteBookingPage(http::Response& w, http::Request&) { notImplemented(w, "deleteBookingPage"); }
void Server::listBookings(http::Response& w, http::Request&) { notImplemented(w, "listBookings"); }
void Server::exportBookings(http::Response& w, http::Request&) { notImplemented(w, "exportBookings"); }
void Server::downloadBookingCalendar(http::Response& w, http::Request&) { notImplemented(w, "downloadBookingCalendar"); }
void Server::setBookingFeed(http::Response& w, http::Request&) { notImplemented(w, "setBookingFeed"); }
// Neither this handler nor `reopenSlots` changes a slot, so the pair needs no order between its
// calls.
void Server::cancelSlots(http::Response& w, http::Request&) { notImplemented(w, "cancelSlots"); }
void Server::reopenSlots(http::Response& w, http::Request&) { notImplemented(w, "reopenSlots"); }
void Server::deleteBooking(http::Response& w, http::Request&) { notImplemented(w, "deleteBooking"); }
void Server::adminBookingICS(http::Response& w, http::Request&) { notImplemented(w, "adminBookingICS"); }
void Server::adminBook(http::Response& w, http::Request&) { notImplemented(w, "adminBook"); }
void Server::adminCancelBooking(http::Response& w, http::Request&) { notImplemented(w, "adminCancelBooking"); }
void Server::adminOffer(http::Response& w, http::Request&) { notImplemented(w, "adminOffer"); }
void Server::exportBackup(http::Response& w, http::Request&) { notImplemented(w, "exportBackup"); }
// A restore replaces every form, and form ids can then name other forms, so the sets in
// `statTargetCache` have to be dropped with it through `clear`. This stub replaces nothing and
// therefore leaves the cache as it is.
void Server::importBackup(http::Response& w, http::Request&) { notImplemented(w, "importBackup"); }
void Server::listImages(http::Response& w, http::Request&) { notImplemented(w, "listImages"); }
// The uploaded body is not read here; the answer is the same whatever its size or type.
void Server::uploadImage(http::Response& w, http::Request&) { notImplemented(w, "uploadImage"); }
void Server::listCleanup(http::Response& w, http::Request&) { notImplemented(w, "listCleanup"); }
void Server::cleanupImages(http::Response& w, http::Request&) { notImplemented(w, "cleanupImages"); }
void Server::updateImage(http::Response& w, http::Request&) { notImplemented(w, "updateImage"); }
void Server::deleteImage(http::Response& w, http::Request&) { notImplemented(w, "deleteImage"); }
void Server::listImageFolders(http::Response& w, http::Request&) { notImplemented(w, "listImageFolders"); }
void Server::createImageFolder(http::Response& w, http::Request&) { notImplemented(w, "createImageFolder"); }
void Server::updateImageFolder(http::Response& w, http::Request&) { notImplemented(w, "updateImageFolder"); }
void Server::deleteImageFolder(http::Response& w, http::Request&) { notImplemented(w, "deleteImageFolder"); }
void Server::serveImage(http::Response& w, http::Request&) { notImplemented(w, "serveImage"); }
void Server::listFonts(http::Response& w, http::Request&) { notImplemented(w, "listFonts"); }
void Server::uploadFont(http::Response& w, http::Request&) { notImplemented(w, "uploadFont"); }
void Server::updateFont(http::Response& w, http::Request&) { notImplemented(w, "updateFont"); }
void Server::deleteFont(http::Response& w, http::Request&) { notImplemented(w, "deleteFont"); }
void Server::serveFont(http::Response& w, http::Request&) { notImplemented(w, "serveFont"); }
void Server::listThemes(http::Response& w, http::Request&) { notImplemented(w, "listThemes"); }
// As long as this handler stores nothing, `themeFor` below can answer null without a lookup. The
// two belong together: once themes can be created, that constant answer no longer holds.
void Server::createTheme(http::Response& w, http::Request&) { notImplemented(w, "createTheme"); }
void Server::getTheme(http::Response& w, http::Request&) { notImplemented(w, "getTheme"); }
void Server::updateTheme(http::Response& w, http::Request&) { notImplemented(w, "updateTheme"); }
void Server::deleteTheme(http::Response& w, http::Request&) { notImplemented(w, "deleteTheme"); }
void Server::listFieldTypes(http::Response& w, http::Request&) { notImplemented(w, "listFieldTypes"); }
// The same tie exists between this handler and `publicFieldTypes` below, which answers null
// because no field type can be created.
void Server::createFieldType(http::Response& w, http::Request&) { notImplemented(w, "createFieldType"); }
void Server::previewFieldType(http::Response& w, http::Request&) { notImplemented(w, "previewFieldType"); }
void Server::getFieldType(http::Response& w, http::Request&) { notImplemented(w, "getFieldType"); }
void Server::updateFieldType(http::Response& w, http::Request&) { notImplemented(w, "updateFieldType"); }
void Server::deleteFieldType(http::Response& w, http::Request&) { notImplemented(w, "deleteFieldType"); }
void Server::serveFieldPreview(http::Response& w, http::Request&) { notImplemented(w, "serveFieldPreview"); }
void Server::serveFieldType(http::Response& w, http::Request&) { notImplemented(w, "serveFieldType"); }
void Server::publicPoll(http::Response& w, http::Request&) { notImplemented(w, "publicPoll"); }
void Server::vote(http::Response& w, http::Request&) { notImplemented(w, "vote"); }
void Server::publicVote(http::Response& w, http::Request&) { notImplemented(w, "publicVote"); }
void Server::updateVote(http::Response& w, http::Request&) { notImplemented(w, "updateVote"); }
void Server::publicPollICS(http::Response& w, http::Request&) { notImplemented(w, "publicPollICS"); }
void Server::voteICS(http::Response& w, http::Request&) { notImplemented(w, "voteICS"); }
// Writes one complete answer and returns, so no connection is held open for later updates; the
// same goes for `voteLive`.
void Server::publicPollLive(http::Response& w, http::Request&) { notImplemented(w, "publicPollLive"); }
void Server::voteLive(http::Response& w, http::Request&) { notImplemented(w, "voteLive"); }
// A page route gets the same coded answer as the API routes, not an HTML page.
void Server::pollPage(http::Response& w, http::Request&) { notImplemented(w, "pollPage"); }
void Server::publicBooking(http::Response& w, http::Request&) { notImplemented(w, "publicBooking"); }
void Server::book(http::Response& w, http::Request&) { notImplemented(w, "book"); }
// Differs from the form beacon `publicEvent`, which answers 204 even when it counts nothing: here
// the caller sees the 501.
void Server::publicBookingEvent(http::Response& w, http::Request&) { notImplemented(w, "publicBookingEvent"); }
void Server::publicBookingICS(http::Response& w, http::Request&) { notImplemented(w, "publicBookingICS"); }
void Server::publicManage(http::Response& w, http::Request&) { notImplemented(w, "publicManage"); }
void Server::publicReschedule(http::Response& w, http::Request&) { notImplemented(w, "publicReschedule"); }
void Server::publicCancel(http::Response& w, http::Request&) { notImplemented(w, "publicCancel"); }
void Server::publicEditForm(http::Response& w, http::Request&) { notImplemented(w, "publicEditForm"); }
void Server::bookingPage(http::Response& w, http::Request&) { notImplemented(w, "bookingPage"); }
void Server::bookingFeed(http::Response& w, http::Request&) { notImplemented(w, "bookingFeed"); }
void Server::getSystem(http::Response& w, http::Request&) { notImplemented(w, "getSystem"); }
// No setting is written, so a following `getSystem` has nothing to show and answers 501 too.
void Server::putSystem(http::Response& w, http::Request&) { notImplemented(w, "putSystem"); }
void Server::listRemotes(http::Response& w, http::Request&) { notImplemented(w, "listRemotes"); }
void Server::saveRemote(http::Response& w, http::Request&) { notImplemented(w, "saveRemote"); }
void Server::selectRemote(http::Response& w, http::Request&) { notImplemented(w, "selectRemote"); }
void Server::deleteRemote(http::Response& w, http::Request&) { notImplemented(w, "deleteRemote"); }
void Server::remoteStatus(http::Response& w, http::Request&) { notImplemented(w, "remoteStatus"); }
void Server::listDocs(http::Response& w, http::Request&) { notImplemented(w, "listDocs"); }
void Server::getDoc(http::Response& w, http::Request&) { notImplemented(w, "getDoc"); }
// clang-format on

// ---- Services of areas that are not built yet ----

// No theme can be stored yet.
boost::json::value Server::themeFor(const http::Request&, std::int64_t) { return nullptr; }

// No field type can be stored yet.
boost::json::value Server::publicFieldTypes(const http::Request&, const forms::Definition&) {
  // This is a JSON null, not an empty object or array, so code that uses the result has to accept
  // null before it looks for members.
  return nullptr;
}

// ---- Background work of areas that are not built yet ----

// Single sign-on does not exist yet, so there is no session to check.
void Server::SSOSessionChecker(const workflows::Context&) {}

// Safety copies, date findings and bookings cannot be made yet: nothing is
// past its retention period.
void Server::purgeAutoBackups() {}
// Zero comes back without a query to the store, so a repeated run costs nothing and cannot fail on
// the database.
std::int64_t Server::purgePolls() { return 0; }
// Constant for the same reason as `purgePolls`; the two are independent and may run in either
// order.
std::int64_t Server::purgeBookings() { return 0; }

// Unlike the handlers above, this method builds a handler instead of being one. Calling it
// succeeds and answers nothing; the 501 is written later, once for each request that the returned
// handler serves.
http::Handler Server::newMCP() {
  // The lambda captures nothing, not even `this`, so the handler stays valid however long it is
  // kept. It reports "newMCP", the name of the method that made it, since the lambda has no name
  // of its own.
  return [](http::Response& w, http::Request&) { notImplemented(w, "newMCP"); };
}

}  // namespace velmora::server
