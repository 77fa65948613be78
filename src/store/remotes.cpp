// The remote instances over the table `remotes`, and the count of API tokens
// by scope that the admin switch asks before it lets the admin go.
#include "store/remotes.hpp"

#include "store/store.hpp"

namespace velmora::store {

const RemoteNameTaken ErrRemoteNameTaken;

namespace {

constexpr std::string_view kRemoteSelect =
    "SELECT id, name, url, token_enc, token_prefix, created_at FROM remotes ";

Remote scanRemote(const Row& r) {
  Remote out;
  r.scan(out.ID, out.Name, out.URL, out.TokenEnc, out.TokenPrefix, out.CreatedAt);
  return out;
}

// Runs a change that may hit the unique name; that one failure becomes
// `ErrRemoteNameTaken`, every other passes on.
template <class F>
auto conflict(F&& change) {
  try {
    return change();
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).find("UNIQUE constraint failed: remotes.name") !=
        std::string_view::npos) {
      throw ErrRemoteNameTaken;
    }
    throw;
  }
}

}  // namespace

std::int64_t Store::CountTokens(std::string_view scope) {
  // A count that cannot be read counts none: the caller then refuses what
  // would need a token rather than failing.
  try {
    return queryValue<std::int64_t>("SELECT COUNT(*) FROM api_tokens WHERE scope = ?", scope);
  } catch (const std::exception&) {
    return 0;
  }
}

std::vector<Remote> Store::ListRemotes() {
  std::vector<Remote> out;
  for (const Row& r : query(std::string(kRemoteSelect) + "ORDER BY name COLLATE NOCASE, id")) {
    out.push_back(scanRemote(r));
  }
  return out;
}

std::optional<Remote> Store::FindRemote(std::int64_t id) {
  const auto row = findRow(std::string(kRemoteSelect) + "WHERE id = ?", id);
  if (!row) return std::nullopt;
  return scanRemote(*row);
}

Remote Store::GetRemote(std::int64_t id) { return found(FindRemote(id)); }

void Store::CreateRemote(Remote& r) {
  r.CreatedAt = now();
  const ExecResult res = conflict([&] {
    return exec(
        "INSERT INTO remotes (name, url, token_enc, token_prefix, created_at) "
        "VALUES (?, ?, ?, ?, ?)",
        r.Name, r.URL, r.TokenEnc, r.TokenPrefix, r.CreatedAt);
  });
  r.ID = res.lastInsertId;
}

void Store::UpdateRemote(const Remote& r) {
  conflict([&] {
    return exec(
        "UPDATE remotes SET name = ?, url = ?, token_enc = ?, token_prefix = ? WHERE id = ?",
        r.Name, r.URL, r.TokenEnc, r.TokenPrefix, r.ID);
  });
}

void Store::DeleteRemote(std::int64_t id) {
  affected(exec("DELETE FROM remotes WHERE id = ?", id));
}

}  // namespace velmora::store
