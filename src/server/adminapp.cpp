// The admin application at "/": the files of the built tree, "index.html" for
// every other path, and nothing but the files under "assets/" while the
// instance is headless (the public pages load their scripts from there).
#include "assets/tree.hpp"
#include "http/path.hpp"
#include "http/static.hpp"
#include "server/server.hpp"

namespace velmora::server {

namespace {

constexpr std::string_view kAssetCache = "public, max-age=31536000, immutable";

http::FileBytes bytesOf(const assets::File& f) { return {f.data, f.gzip, f.brotli}; }

}  // namespace

http::Handler Server::adminHandler() {
  const assets::Tree& tree = *cfg.AdminFS;
  return [this, &tree](http::Response& w, http::Request& r) {
    std::string name = http::decodedPath(r.path());
    if (!name.empty() && name.front() == '/') name.erase(0, 1);

    if (headless() && !name.starts_with("assets/")) return http::plainNotFound(w, r);
    if (!name.empty() && name != "index.html") {
      if (assets::Tree::validName(name)) {
        if (const assets::File* file = tree.findFile(name)) {
          if (name.starts_with("assets/"))
            w.headers().set("Cache-Control", std::string(kAssetCache));
          return http::serveFile(w, r, name, bytesOf(*file));
        }
        if (tree.isDir(name)) {
          const auto slash = name.rfind('/');
          const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
          std::string location = last + "/";
          if (!r.rawQuery().empty()) location += "?" + r.rawQuery();
          w.headers().set("Location", location);
          w.setStatus(301);
          return;
        }
      }
      if (name.starts_with("assets/")) return http::plainNotFound(w, r);
    }
    const assets::File* index = tree.findFile("index.html");
    if (!index) return http::plainNotFound(w, r);
    w.headers().set("Cache-Control", "no-store");
    http::serveFile(w, r, "index.html", bytesOf(*index));
  };
}

}  // namespace velmora::server
