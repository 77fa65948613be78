// Installing the example data while the first account is set up, and the
// removal of an installer token that a killed process left behind.
#include "server/example/example.hpp"

#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "apierr/error.hpp"
#include "assets/fonts.hpp"
#include "forms/texts_i18n.hpp"
#include "seed/client.hpp"
#include "server/backup/backup.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "util/ascii.hpp"
#include "util/log.hpp"

namespace velmora::server {

namespace {

// Deletes the token on every way out of the installer; a failure to delete
// it is only logged, as the install's own outcome matters more.
struct TokenGuard {
  store::Store& st;
  std::int64_t id;
  ~TokenGuard() {
    try {
      st.DeleteAPIToken(id);
    } catch (const std::exception& e) {
      util::logf("setup: deleting the token \"{}\" failed: {}", kDemoTokenName, e.what());
    }
  }
};

const std::vector<seed::FontFile>& exampleFonts() {
  static const std::vector<seed::FontFile> fonts = [] {
    std::vector<seed::FontFile> out;
    const assets::Tree& tree = assets::fonts();
    for (const std::string_view name : tree.names()) {
      if (name.ends_with(".ttf")) out.push_back({name, *tree.find(name)});
    }
    return out;
  }();
  return fonts;
}

}  // namespace

seed::Builtins exampleBuiltins() {
  seed::ZipCodec zip{[](std::string_view bytes) {
                       std::vector<seed::ZipEntry> out;
                       for (auto& [name, data] : unzipEntries(bytes)) {
                         out.push_back({std::move(name), std::move(data)});
                       }
                       return out;
                     },
                     [](const std::vector<seed::ZipEntry>& entries) {
                       std::vector<std::pair<std::string, std::string>> in;
                       in.reserve(entries.size());
                       for (const seed::ZipEntry& e : entries) in.emplace_back(e.name, e.data);
                       return zipEntries(in);
                     }};
  return {exampleFonts(), forms::defaultTexts(), std::move(zip)};
}

http::Recorded loopback::RoundTrip(http::Call call) const {
  call.remoteIP = "127.0.0.1";
  call.remotePort = 1;
  std::erase_if(call.headers,
                [](const auto& h) { return util::equalFoldASCII(h.first, "Authorization"); });
  call.headers.emplace_back("Authorization", "Bearer " + token);
  return http::dispatchInProcess(h, std::move(call));
}

void Server::installDemo(std::string_view base, std::int64_t userID) {
  const store::CreatedAPIToken made = Store.CreateAPIToken(kDemoTokenName, true, "remote", userID);
  const TokenGuard guard{Store, made.token.ID};
  const loopback transport{[this](http::Response& w, http::Request& r) { ServeHTTP(w, r); },
                           made.secret};
  seed::Client client(
      base, [&transport](http::Call call) { return transport.RoundTrip(std::move(call)); },
      [](std::string_view) {
        // Progress lines are for a terminal; this program shows none.
      });
  // The example dates count from the server's clock, as every "now" of the
  // program does.
  client.setPace({now, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }});
  if (std::exception_ptr err = seed::Run(client, exampleBuiltins())) {
    throw apierr::wrap("example data: ", err);
  }
}

void dropDemoTokens(store::Store& st) {
  int n = 0;
  for (const store::APIToken& t : st.ListAPITokens()) {
    if (t.Name != kDemoTokenName || t.Scope != "remote") continue;
    st.DeleteAPIToken(t.ID);
    ++n;
  }
  if (n > 0) {
    util::logf("setup: removed {} \"{}\" token(s) left by an interrupted example-data install", n,
               kDemoTokenName);
  }
}

}  // namespace velmora::server
