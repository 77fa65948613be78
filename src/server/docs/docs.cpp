// The manual's two routes: the chapter list of a language and one chapter
// rendered to HTML. Both are rendered afresh on each request; nothing is
// cached, so a chapter costs one Markdown rendering.
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "http/respond.hpp"
#include "markdown/markdown.hpp"
#include "server/docs/chapters.hpp"
#include "server/server.hpp"

namespace velmora::server {

void Server::listDocs(http::Response& w, http::Request& r) {
  const auto [chapters, lang] = docs::Chapters(r.queryValue("lang"));
  boost::json::array list;
  for (const docs::Chapter& c : chapters) {
    boost::json::object o;
    o["name"] = c.Name;
    o["title"] = c.Title;
    list.push_back(std::move(o));
  }
  boost::json::object body;
  body["chapters"] = std::move(list);
  body["lang"] = lang;
  http::writeJSON(w, 200, body);
}

void Server::getDoc(http::Response& w, http::Request& r) {
  const std::string name(r.pathValue("name"));
  const auto [text, lang] = docs::Read(r.queryValue("lang"), name);
  if (!text) {
    http::writeCode(w, 404, "common.notFound", "not found");
    return;
  }
  boost::json::object body;
  body["html"] = markdown::Doc(*text);
  body["lang"] = lang;
  body["name"] = name;
  http::writeJSON(w, 200, body);
}

}  // namespace velmora::server
