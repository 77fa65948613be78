// The backup download as a process: a stored file that cannot be read cuts the
// archive short and says why in the log.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "http/test_client.hpp"
#include "process/process_testing.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

TEST(Backup, UnreadableFileCutsTheDownloadShort) {
  ArtifactDir dir;
  const std::string data = dir.sub("data");
  std::string secret;
  {
    Velmora make(dir, {"-data", data, "-create-token", "backup"});
    ASSERT_EQ(make.wait(), 0);
    secret = make.out();
    secret.pop_back();
  }
  fs::create_directories(data + "/images");
  std::ofstream(data + "/images/7") << "locked";
  ASSERT_EQ(::chmod((data + "/images/7").c_str(), 0), 0);

  // Root reads whatever the mode says, so as root the server runs as nobody,
  // owning its data directory.
  std::optional<unsigned> runAs;
  if (::geteuid() == 0) {
    runAs = 65534;
    for (const auto& e : fs::recursive_directory_iterator(data)) {
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  }
  Velmora v(dir, {"-data", data, "-addr", "127.0.0.1:0"}, {}, runAs);
  const int port = v.port();

  RawClient c(static_cast<std::uint16_t>(port));
  c.send("GET /api/v1/backup HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + secret +
         "\r\n\r\n");
  const auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Whatever went out before the failure, the central directory never did.
  EXPECT_EQ(r->body.find("PK\x05\x06"), std::string::npos);
  EXPECT_TRUE(v.waitForLog(R"(backup: open \S+/images/7: Permission denied)"));
}

}  // namespace
}  // namespace velmora::testing
