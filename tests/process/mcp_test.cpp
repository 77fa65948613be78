// The MCP endpoint of the real binary, driven by the official MCP client
// (tests/mcp/client.mjs, installed by the set-up).
#include <gtest/gtest.h>

#include <fcntl.h>

#include "process/process_testing.hpp"
#include "store/store.hpp"
#include "test_paths.hpp"

namespace velmora::testing {
namespace {

// Puts a read-only and a writing token straight into a new database, starts the server on it and
// runs a Node script against it as a child process. The test passes when the script exits with 0
// and its whole output is "ok".
TEST(MCP, OfficialClient) {
  const std::string script = velmora::testpaths::sourceDir() + "/tests/mcp/client.mjs";
  ASSERT_TRUE(std::filesystem::exists(velmora::testpaths::sourceDir() + "/tests/mcp/node_modules"))
      << "run ./scripts/setup to install the MCP client";
  ArtifactDir dir;
  const std::string data = dir.sub("data");
  std::filesystem::create_directories(data);
  std::string readToken, writeToken;
  {
    // The store is closed at the end of this block, before the server opens the same database.
    auto st = store::Store::Open(data + "/velmora.db");
    readToken = st->CreateAPIToken("reader", false, "", 0).secret;
    writeToken = st->CreateAPIToken("writer", true, "", 0).secret;
    st->Close();
  }
  Velmora v(dir, {"-data", data, "-addr", "127.0.0.1:0"});
  const std::string base = "http://127.0.0.1:" + std::to_string(v.port());

  const std::string outPath = dir.sub("client.out");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Output and errors share one file, so a stray warning also fails the exact comparison at the
    // end.
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl("/usr/bin/node", "node", script.c_str(), base.c_str(), readToken.c_str(),
            writeToken.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // WNOHANG returns 0 while the child still runs, so a client that hangs is killed after 90
  // seconds.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the client did not finish: " << readFile(outPath);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(outPath);
  EXPECT_EQ(readFile(outPath), "ok\n");
}

}  // namespace
}  // namespace velmora::testing
