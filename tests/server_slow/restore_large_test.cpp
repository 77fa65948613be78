// An instance of 1,000,000 submissions restores its own backup: the table
// entry of the submissions is far past what any one piece of memory held,
// and the rows stream into the transaction one at a time. Slow: it writes,
// archives, reads and inserts a million rows.
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "server/server_testing.hpp"

namespace velmora::server {
namespace {

TEST(RestoreLarge, AMillionSubmissionsRestoreFromTheirOwnBackup) {
  constexpr std::int64_t kRows = 1'000'000;
  testing::TestServer from;
  auto& st = from.store();
  st.exec(
      "INSERT INTO forms (id, key, name, draft, draft_updated_at, version, created_at) VALUES "
      "(1, 'big', 'Big', '', 1, 1, 1)");
  // Ids "s_" + 16 characters of a-z and 2-7, the last four counting; answers
  // long enough that the entry passes 256 MiB.
  const std::string digit = "substr('abcdefghijklmnopqrstuvwxyz234567', ((i >> {}) & 31) + 1, 1)";
  std::string id = "'s_aaaaaaaaaaaa'";
  for (int shift : {15, 10, 5, 0}) {
    id += " || " + std::string(digit).replace(digit.find("{}"), 2, std::to_string(shift));
  }
  st.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
          std::to_string(kRows) +
          ") INSERT INTO submissions (id, form_id, version, status, data, meta, created_at, "
          "updated_at) SELECT " +
          id +
          ", 1, 1, 'complete', '{\"name\":\"Person ' || i || '\",\"note\":\"' || "
          "printf('%.120c', 'x') || '\"}', '{}', 1700000000 + i, 1700000000 + i FROM n");
  ASSERT_EQ(st.queryValue<std::int64_t>("SELECT COUNT(*) FROM submissions"), kRows);

  std::string zip;
  from.server().writeBackup([&](std::string_view piece) { zip.append(piece); }, true);

  testing::TestServer to;
  const std::string boundary = "XbackupX";
  http::Call c;
  c.method = "POST";
  c.target = "/api/v1/backup";
  c.headers = {{"Cookie", "vl_session=" + to.store().CreateSession(to.user())},
               {"X-VL-CSRF", "1"},
               {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  c.body = "--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zip\"\r\n"
           "Content-Type: application/zip\r\n\r\n" +
           zip + "\r\n--" + boundary + "--\r\n";
  zip.clear();
  zip.shrink_to_fit();
  const auto got = to.call(std::move(c));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(testing::bodyJSON(got).at("counts").at("submissions"), kRows);
  EXPECT_EQ(to.store().queryValue<std::int64_t>("SELECT COUNT(*) FROM submissions"), kRows);
  EXPECT_EQ(to.store().queryValue<std::string>(
                "SELECT data FROM submissions WHERE id = 's_aaaaaaaaaaaaaaab'"),
            "{\"name\":\"Person 1\",\"note\":\"" + std::string(120, 'x') + "\"}");
}

}  // namespace
}  // namespace velmora::server
