// The inbox: the submissions of all forms, newest first, with the read state
// of the caller, the caller's counts of new submissions, and the marking of
// submissions as read or new. Each account and each API token reads for
// itself; the marks live in the store (store/inbox.cpp).
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "http/respond.hpp"
#include "json/record.hpp"
#include "server/server.hpp"
#include "server/submissions/submissions.hpp"
#include "store/store.hpp"
#include "util/decimal.hpp"
#include "util/log.hpp"

namespace velmora::server {
namespace {

// What a request to `markRead` may carry. `Unread` picks the direction: when it is true only `IDs`
// is passed on, and `All` and `Form` have no effect.
struct markBody {
  std::vector<std::string> IDs;
  bool All = false;
  std::int64_t Form = 0;
  bool Unread = false;
};

// The pointer only selects the overload by type; its value is never read.
constexpr auto jsonFields(const markBody*) {
  using json::field;
  return std::tuple{field("ids", &markBody::IDs), field("all", &markBody::All),
                    field("form", &markBody::Form), field("unread", &markBody::Unread)};
}

store::Reader storeReader(const http::Request& r) {
  const Reader rd = readerOf(r);
  return store::Reader{rd.key, rd.createdAt};
}

// {"count", "forms"} of the reader's new submissions.
boost::json::object unreadAnswer(const std::map<std::int64_t, std::int64_t>& counts) {
  // Counts of {3: 2, 7: 5} become "count" 7 and "forms" {"3": 2, "7": 5}; the ids turn into text
  // because JSON member names are strings.
  boost::json::object forms;
  std::int64_t total = 0;
  for (const auto& [id, n] : counts) {
    forms[std::to_string(id)] = n;
    total += n;
  }
  return {{"count", total}, {"forms", std::move(forms)}};
}

}  // namespace

void Server::listInbox(http::Response& w, http::Request& r) {
  const store::Reader reader = storeReader(r);
  // Stays 0 when the query names no form.
  std::int64_t formID = 0;
  if (const std::string form = r.queryValue("form"); !form.empty()) {
    // A number wins over a key: "12" is taken as id 12 without asking the store, so the 404 below
    // can only come from text that does not parse as a number.
    if (const auto id = util::decimal<std::int64_t>(form, util::PlusSign::Allowed)) {
      formID = *id;
    } else {
      const std::optional<store::Form> f = Store.FindFormByKey(form);
      if (!f) throw http::HttpError(404, "form.notFound", "form not found");
      formID = f->ID;
    }
  }
  const store::SubmissionQuery q = parseQuery(r, formID);
  const bool unreadOnly = r.queryValue("unread") == "1";
  const store::InboxList list = Store.ListInbox(q, reader, unreadOnly);

  std::map<std::int64_t, const store::Form*> byID;
  const std::vector<store::Form> forms = Store.ListForms();
  // The map points into `forms`, so that vector must stay unchanged while the items are built.
  for (const store::Form& f : forms) byID[f.ID] = &f;
  boost::json::array items;
  items.reserve(list.Items.size());
  for (std::size_t i = 0; i < list.Items.size(); ++i) {
    const store::Submission& s = list.Items[i];
    const auto it = byID.find(s.FormID);
    // A submission whose form is not in the list still appears, with an empty key and name but its
    // own form id.
    const store::Form* f = it == byID.end() ? nullptr : it->second;
    boost::json::object p = payload(r, f == nullptr ? "" : f->Key, s);
    // `payloadAt` always sets "form" to an object, so `as_object` cannot throw. Finish with this
    // reference before adding "unread" to `p`: a new member can move the object's storage and
    // leave it dangling.
    auto& form = p["form"].as_object();
    form["id"] = s.FormID;
    form["name"] = f == nullptr ? "" : f->Name;
    // `Unread` runs parallel to `Items`, so both take the same index.
    p["unread"] = static_cast<bool>(list.Unread[i]);
    items.push_back(std::move(p));
  }

  // The count beside the menu never stops the list from being shown.
  std::int64_t unread = 0;
  try {
    // Takes only the reader, so the sum ignores the form and other filters of the list. If the
    // call throws, nothing has been added yet and the answer carries 0.
    for (const auto& [id, n] : Store.UnreadCounts(reader)) unread += n;
  } catch (const std::exception& e) {
    util::logf("inbox: count new submissions: {}", e.what());
  }
  http::writeJSON(w, 200,
                  boost::json::object{{"total", list.Total},
                                      {"limit", q.Limit},
                                      {"offset", q.Offset},
                                      {"items", std::move(items)},
                                      {"unread", unread}});
}

// Unlike `listInbox`, a store failure is not caught here, since the counts are the whole answer.
void Server::inboxUnread(http::Response& w, http::Request& r) {
  http::writeJSON(w, 200, unreadAnswer(Store.UnreadCounts(storeReader(r))));
}

void Server::markRead(http::Response& w, http::Request& r) {
  markBody body;
  http::decode(w, r, body);
  const store::Reader reader = storeReader(r);
  if (body.Unread) {
    Store.MarkUnread(reader, body.IDs);
  } else {
    Store.MarkRead(reader, body.IDs, body.All, body.Form);
  }
  // Counted after the marking and for the same reader, so the answer already reflects the change.
  http::writeJSON(w, 200, unreadAnswer(Store.UnreadCounts(reader)));
}

}  // namespace velmora::server
