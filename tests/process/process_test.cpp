// The binary as a process: flags, one-shot commands, the environment, the
// data directory, start-up lines, the health check and the stop signal.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "http/test_client.hpp"
#include "process/process_testing.hpp"
#include "store/auth.hpp"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// A loopback port that nothing listens on (bound once, then released).
int freePort() {
  // The system picks the port because the address below leaves it at 0. After the close another
  // process may take it, so use the number soon.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// `extra` holds whole header lines, each with its CRLF at the end, since the last CRLF added here
// closes the head. Throws when no answer comes, so the result can be used directly.
RawResponse get(int port, const std::string& path, const std::string& extra = "") {
  RawClient c(static_cast<std::uint16_t>(port));
  c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
  auto r = c.read();
  if (!r) throw std::runtime_error("no answer from the server");
  return *r;
}

// A server run on a free loopback port over a data directory.
std::vector<std::string> serveArgs(const std::string& data) {
  // With port 0 the system chooses the port; port() of the started process gives the real number.
  return {"-data", data, "-addr", "127.0.0.1:0"};
}

// The secret of a token that the one-shot command makes on `data`.
void createToken(ArtifactDir& dir, const std::string& data, std::string& secret) {
  // The secret goes out through a reference because the ASSERT macros work only in a function that
  // returns void. They end just this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop as well.
  Velmora make(dir, {"-data", data, "-create-token", "ci"});
  ASSERT_EQ(make.wait(), 0);
  secret = make.out();
  secret.pop_back();  // the line's end
}

// The version flag wins over the health check, the one-shot command and the server start, wherever
// it stands among the flags. It also acts before the data directory is made, so "never" must not
// exist after any run. One dash or two make no difference, and "=true" is the same as the bare
// flag.
TEST(Flags, VersionComesFirst) {
  ArtifactDir dir;
  const std::string data = dir.sub("never");
  const std::vector<std::vector<std::string>> runs = {
      {"-version", "-data", data},
      {"--addr=:1", "-version", "-data", data},
      {"-version", "-healthcheck", "-addr", "127.0.0.1:1"},
      {"--version=true", "-enable-admin", "-data", data},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Velmora v(dir, args);
    EXPECT_EQ(v.wait(), 0);
    // The version is written out here and in TokenWorksAgainstTheServer, so both change with a new
    // version.
    EXPECT_EQ(v.out(), "Velmora v1.2.1\n");
    EXPECT_FALSE(std::filesystem::exists(data));
  }
}

// Asking for help ends with 0 and a mistake in the flags with 2, but both print the full usage on
// standard error and nothing on standard output.
TEST(Flags, HelpAndUnknownFlags) {
  ArtifactDir dir;
  const std::string usageTexts[] = {
      "print version and exit",
      "listen address",
      "data directory",
      "create an API token with write access under this name, print it and exit (e.g. for the "
      "test seed)",
      "create an API token for remote administration under this name, print it and exit (remote "
      "mode, headless servers)",
      "no admin on this instance: no sign-in, no sessions \u2013 administer it from another "
      "instance (remote mode)",
      "switch the admin back on (after it was switched off under Settings \u2192 System) and exit",
      "check /healthz of the running instance (for the container image) and exit",
  };
  struct Case {
    std::vector<std::string> args;
    int want;
  };
  // The mistakes are an unknown flag, a missing value, a value that is no boolean, a third dash,
  // and an unknown flag after a good one.
  const Case cases[] = {{{"-h"}, 0},         {{"-help"}, 0},           {{"--help"}, 0},
                        {{"-bogus"}, 2},     {{"-addr"}, 2},           {{"-version=maybe"}, 2},
                        {{"---version"}, 2}, {{"-data=x", "-nope"}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Velmora v(dir, c.args);
    EXPECT_EQ(v.wait(), c.want);
    EXPECT_EQ(v.out(), "");
    const std::string err = v.err();
    for (const auto& text : usageTexts) EXPECT_NE(err.find(text), std::string::npos) << text;
  }
}

TEST(Flags, ReadingStopsAtTheFirstNonFlag) {
  ArtifactDir dir;
  // "-headless false": the bare flag turns headless on, and "false" ends the
  // flags, so -version is never read and the server starts headless.
  auto args = serveArgs(dir.sub("data"));
  for (const char* a : {"-headless", "false", "-version"}) args.push_back(a);
  Velmora v(dir, args);
  const int port = v.port();
  EXPECT_EQ(v.out(), "");
  // A headless server answers 404 with its own code on the sign-in status route, while the health
  // route goes on working.
  const auto status = get(port, "/api/v1/auth/status");
  EXPECT_EQ(status.status, 404);
  EXPECT_NE(status.body.find("system.headless"), std::string::npos);
  EXPECT_EQ(get(port, "/healthz").status, 200);
  v.signal(SIGTERM);
  EXPECT_EQ(v.wait(), 0);
}

// Of the values tried, only "1" switches headless on; "true" and "yes" leave it off. The flag wins
// over the environment, also when it says false.
TEST(Headless, EnvironmentDefaultAndFlagOverride) {
  ArtifactDir dir;
  struct Case {
    std::string env;
    std::vector<std::string> extra;
    bool wantHeadless;
  };
  const Case cases[] = {
      {"1", {}, true}, {"true", {}, false}, {"yes", {}, false}, {"1", {"-headless=false"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env + (c.extra.empty() ? "" : " " + c.extra[0]));
    // All cases share one data directory, and the first one runs headless. The later ones expect
    // the admin, so the mode must hold for one run and not be stored.
    auto args = serveArgs(dir.sub("data"));
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Velmora v(dir, args, {{"VL_HEADLESS", c.env}});
    const int port = v.port();
    EXPECT_EQ(get(port, "/api/v1/auth/status").status == 404, c.wantHeadless);
    v.signal(SIGTERM);
    EXPECT_EQ(v.wait(), 0);
  }
}

// With two one-shot flags given, only the admin switch is carried out, as the empty token table
// shows. The directory and its parents do not exist before, so the run has to make them and the
// database.
TEST(OneShot, EnableAdmin) {
  ArtifactDir dir;
  const std::string data = dir.sub("a/b/data");
  Velmora v(dir, {"-data", data, "-enable-admin", "-create-token", "ci"});
  EXPECT_EQ(v.wait(), 0);
  EXPECT_EQ(v.out(), "admin switched on \u2013 restart the server if it is running\n");
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(data + "/velmora.db"), 0600u);
  SQLite::Database db(data + "/velmora.db");
  // The highest schema version is written out here, so a new one needs this number raised.
  EXPECT_EQ(db.execAndGet("SELECT MAX(version) FROM schema_version").getInt(), 30);
  EXPECT_EQ(db.execAndGet("SELECT value FROM settings WHERE key = 'admin_disabled'").getString(),
            "0");
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM api_tokens").getInt(), 0);
}

TEST(OneShot, CreateTokens) {
  ArtifactDir dir;
  const std::string data = dir.sub("data");
  struct Case {
    std::string flag, name, wantScope;
  };
  // The tokens pile up in one database, so the checks below look for the row of this run and do
  // not count rows.
  const Case cases[] = {
      {"-create-token", "ci", ""},
      {"-create-remote-token", "remote", "remote"},
      {"-create-token", "   ", ""},  // the API would refuse this name; the command does not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag + " '" + c.name + "'");
    Velmora v(dir, {"-data", data, c.flag, c.name});
    EXPECT_EQ(v.wait(), 0);
    std::string secret = v.out();
    ASSERT_TRUE(secret.ends_with("\n"));
    secret.pop_back();
    // 46 characters are the 3 of "vl_" and 43 after them.
    EXPECT_EQ(secret.size(), 46u);
    EXPECT_TRUE(secret.starts_with("vl_"));
    SQLite::Database db(data + "/velmora.db");
    SQLite::Statement q(db,
                        "SELECT name, can_write, scope, created_by FROM api_tokens WHERE "
                        "token_hash = ?");
    // The table holds a hash, so the row is found by hashing the printed secret in the same way.
    q.bind(1, store::hashToken(secret));
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), c.name);
    EXPECT_EQ(q.getColumn(1).getInt(), 1);
    EXPECT_EQ(q.getColumn(2).getString(), c.wantScope);
    EXPECT_EQ(q.getColumn(3).getInt(), 0);
    // Looks for the secret itself in the hash column; a hit would mean that it was stored as it
    // is.
    SQLite::Statement plain(db, "SELECT COUNT(*) FROM api_tokens WHERE token_hash = ?");
    plain.bind(1, secret);
    ASSERT_TRUE(plain.executeStep());
    EXPECT_EQ(plain.getColumn(0).getInt(), 0);
  }
}

TEST(OneShot, TokenWorksAgainstTheServer) {
  ArtifactDir dir;
  const std::string data = dir.sub("data");
  std::string secret;
  ASSERT_NO_FATAL_FAILURE(createToken(dir, data, secret));
  // An empty -create-token counts as not given: the server starts.
  auto args = serveArgs(data);
  args.insert(args.end(), {"-create-token", ""});
  Velmora v(dir, args);
  const int port = v.port();
  // Without a token the route refuses, which shows that the 200 below is owed to the token.
  EXPECT_EQ(get(port, "/api/v1/version").status, 401);
  const auto ok = get(port, "/api/v1/version", "Authorization: Bearer " + secret + "\r\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"version\":\"v1.2.1\"}\n");
  // The scheme is compared with its case: "bearer" is refused even with a valid token.
  EXPECT_EQ(get(port, "/api/v1/version", "Authorization: bearer " + secret + "\r\n").status, 401);
  v.signal(SIGTERM);
  EXPECT_EQ(v.wait(), 0);
}

// The script engine starts beside the rest of the start-up: a script asked
// for at once waits for it and runs.
TEST(Scripts, RunFromTheFirstRequest) {
  ArtifactDir dir;
  const std::string data = dir.sub("data");
  std::string secret;
  ASSERT_NO_FATAL_FAILURE(createToken(dir, data, secret));
  Velmora v(dir, serveArgs(data));
  // No other request goes first, not even to the health route, so this one can arrive while the
  // engine is still starting.
  RawClient c(static_cast<std::uint16_t>(v.port()));
  // The number 42 is nowhere in the request, so finding it in the answer shows that the script
  // ran.
  const std::string body = R"({"node":{"code":"msg.payload = 6 * 7; return msg"}})";
  ASSERT_TRUE(
      c.send("POST /api/v1/flow-nodes/test HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             "Authorization: Bearer " +
             secret + "\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body));
  const auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_NE(r->body.find("\"status\":\"ok\""), std::string::npos) << r->body;
  // Each output is the message as JSON text.
  EXPECT_NE(r->body.find(R"(\"payload\":42)"), std::string::npos) << r->body;
  v.signal(SIGTERM);
  EXPECT_EQ(v.wait(), 0);
}

// Each case sets one bad variable. The start must end with 1, name that variable, and never reach
// the "running on" line.
TEST(Environment, StartFailures) {
  ArtifactDir dir;
  std::ofstream(dir.sub("blank.key")) << " \n\t ";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string wantLine;
  };
  // "proxy" has no prefix length, so the message shows it with /128 added. 31 characters are one
  // too few for the key. The ids "a" and "A" count as the same, so ids are compared without case.
  // Where a wanted text ends in a colon and a space, the rest of the message is left open.
  const Case cases[] = {
      {"public URL in capitals",
       {{"VL_PUBLIC_URL", "HTTPS://forms.example"}},
       "VL_PUBLIC_URL must start with https:// or http://"},
      {"public URL without scheme",
       {{"VL_PUBLIC_URL", "forms.example"}},
       "VL_PUBLIC_URL must start with https:// or http://"},
      {"trusted proxies",
       {{"VL_TRUSTED_PROXIES", "10.0.0.0/8, proxy"}},
       "VL_TRUSTED_PROXIES: invalid CIDR address: proxy/128"},
      {"short key",
       {{"VL_ENCRYPTION_KEY", std::string(31, 'k')}},
       "VL_ENCRYPTION_KEY must have at least 32 characters"},
      {"missing key file",
       {{"VL_ENCRYPTION_KEY_FILE", dir.sub("nope.key")}},
       "VL_ENCRYPTION_KEY_FILE: "},
      {"provider on a private http address",
       {{"VL_SSO_PROVIDERS",
         R"([{"id":"corp","label":"Corp","issuer":"http://10.1.2.3","client_id":"c"}])"}},
       "VL_SSO_PROVIDERS: issuer must be an https URL (http only for localhost)"},
      {"duplicate provider",
       {{"VL_SSO_PROVIDERS",
         R"([{"id":"a","label":"A","issuer":"https://a.example","client_id":"c"},)"
         R"({"id":"A","label":"A","issuer":"https://a.example","client_id":"c"}])"}},
       "VL_SSO_PROVIDERS: duplicate provider id a"},
      {"providers not JSON", {{"VL_SSO_PROVIDERS", "corp"}}, "VL_SSO_PROVIDERS: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Velmora v(dir, serveArgs(dir.sub("data")), c.env);
    EXPECT_EQ(v.wait(), 1);
    const std::string err = v.err();
    EXPECT_NE(err.find(c.wantLine), std::string::npos) << err;
    EXPECT_EQ(err.find("running on"), std::string::npos);
  }
  // The short key is refused only after the setup code was logged.
  Velmora v(dir, serveArgs(dir.sub("fresh")), {{"VL_ENCRYPTION_KEY", "short"}});
  EXPECT_EQ(v.wait(), 1);
  const std::string err = v.err();
  // find gives npos, the largest value, for a text that is not there, so a missing setup code
  // fails this check as well. The directory is a new one without an account, which is why a code
  // is logged at all.
  EXPECT_LT(err.find("setup code: "), err.find("VL_ENCRYPTION_KEY must"));
}

TEST(Environment, AcceptedValues) {
  ArtifactDir dir;
  std::ofstream(dir.sub("good.key")) << std::string(32, 'k') << "\n";
  std::ofstream(dir.sub("blank.key")) << " \n\t ";
  // The first key has exactly the least length. The one with eleven characters passes because
  // bytes are counted. A key file with nothing but white space does not stop the start, and a key
  // given directly wins, so the missing file beside it does no harm. The public URL may have
  // spaces around it and slashes at its end. The proxy list may have an empty item and addresses
  // without a prefix length.
  const std::map<std::string, std::string> envs[] = {
      {{"VL_ENCRYPTION_KEY", std::string(32, 'k')}},
      // Eleven three-byte characters: 33 bytes.
      {{"VL_ENCRYPTION_KEY", "\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac"}},
      {{"VL_ENCRYPTION_KEY_FILE", dir.sub("good.key")}},
      {{"VL_ENCRYPTION_KEY_FILE", dir.sub("blank.key")}},
      {{"VL_ENCRYPTION_KEY", std::string(40, 'k')}, {"VL_ENCRYPTION_KEY_FILE", dir.sub("nope")}},
      {{"VL_PUBLIC_URL", " https://forms.example/// "}},
      {{"VL_PUBLIC_URL", "///"}},
      {{"VL_SSO_PROVIDERS", "[]"}},
      {{"VL_TRUSTED_PROXIES", "10.0.0.0/8, 192.168.1.1,, ::1"}},
  };
  for (const auto& env : envs) {
    SCOPED_TRACE(env.begin()->first + "=" + env.begin()->second);
    // The runs share one data directory while the key changes between them, and the server must
    // start each time.
    Velmora v(dir, serveArgs(dir.sub("data")), env);
    const int port = v.port();
    EXPECT_EQ(get(port, "/healthz").status, 200);
    v.signal(SIGTERM);
    EXPECT_EQ(v.wait(), 0);
  }
}

TEST(Environment, SecretsLeaveTheProcessEnvironment) {
  ArtifactDir dir;
  Velmora v(dir, serveArgs(dir.sub("data")),
            {{"VL_SETUP_TOKEN", "my-own-setup-code"},
             {"VL_ENCRYPTION_KEY", std::string(32, 'q')},
             {"VL_SSO_PROVIDERS",
              R"([{"id":"corp","label":"Corp","issuer":"https://id.example","client_id":"c",)"
              R"("client_secret":"zzzzzzzzzzzz","enabled":true}])"},
             {"VL_DATA", "kept"}});
  // Called for its wait: the port is known only once the server is up, and by then the secrets
  // must be gone.
  v.port();
  // Linux shows here the memory that held the environment when the program started. Removing a
  // variable with unsetenv alone does not change those bytes, so a server that did only that would
  // fail the checks below.
  const std::string environ = readFile("/proc/" + std::to_string(v.pid()) + "/environ");
  EXPECT_EQ(environ.find("VL_SETUP_TOKEN"), std::string::npos);
  EXPECT_EQ(environ.find("my-own-setup-code"), std::string::npos);
  EXPECT_EQ(environ.find("VL_ENCRYPTION_KEY"), std::string::npos);
  // Eight characters of the longer value are enough to notice one that was only partly wiped.
  EXPECT_EQ(environ.find("qqqqqqqq"), std::string::npos);
  EXPECT_EQ(environ.find("VL_SSO_PROVIDERS"), std::string::npos);
  EXPECT_EQ(environ.find("zzzzzzzz"), std::string::npos);
  // An ordinary variable stays, which also shows that the file was read and is not just empty.
  EXPECT_NE(environ.find("VL_DATA=kept"), std::string::npos);
  // A code given by the environment is never logged.
  EXPECT_EQ(v.err().find("setup code"), std::string::npos);
  v.signal(SIGTERM);
  EXPECT_EQ(v.wait(), 0);
}

TEST(SetupCode, FreshCodeOnEveryStartWithoutAccount) {
  ArtifactDir dir;
  const std::string data = dir.sub("data");
  // This is a regular expression: the escaped parentheses belong to the text, and the plain ones
  // capture the code, 16 characters from A to Z and 2 to 7.
  const std::string line =
      "no account yet \u2013 setup code: ([A-Z2-7]{16}) \\(enter it when creating the first "
      "account; set VL_SETUP_TOKEN to choose your own\\)\n";
  std::vector<std::string> codes;
  // Both runs use the same directory and no account is made in between, so the second start must
  // log a code again, and a different one.
  for (int i = 0; i < 2; ++i) {
    Velmora v(dir, serveArgs(data));
    const auto m = v.waitForLog(line);
    ASSERT_TRUE(m) << v.err();
    codes.push_back((*m)[1]);
    // Waits until the server is up, so the signal does not hit it in the middle of the start.
    v.port();
    v.signal(SIGTERM);
    EXPECT_EQ(v.wait(), 0);
  }
  EXPECT_NE(codes[0], codes[1]);
}

// The directory is closed to others when the run made it, found it empty or found the database in
// it. With other files and no database its mode stays as it was, and a warning is logged.
TEST(DataDir, ModeIsTightenedOnlyWhereSafe) {
  ArtifactDir dir;
  struct Case {
    std::string name;
    bool create;
    bool otherFile;
    bool database;
    unsigned wantMode;
    bool wantWarning;
  };
  const Case cases[] = {
      {"created by this run", false, false, false, 0700, false},
      {"existing and empty", true, false, false, 0700, false},
      {"existing with the database", true, true, true, 0700, false},
      {"existing with other files", true, true, false, 0755, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance of `c` from the start of the array is the index of the case, so each has its
    // own directory, d-0 to d-3. This works only while `c` is a reference.
    const std::string data = dir.sub("d-" + std::to_string(&c - cases));
    if (c.create) {
      std::filesystem::create_directories(data);
      ::chmod(data.c_str(), 0755);
      if (c.otherFile) std::ofstream(data + "/notes.txt") << "x";
      if (c.database) {
        // A real run makes the database, but it also tightens the directory. The chmod after it
        // opens the directory again, so the run under test has something to change.
        Velmora init(dir, {"-data", data, "-enable-admin"});
        ASSERT_EQ(init.wait(), 0);
        ::chmod(data.c_str(), 0755);
      }
    }
    // The one-shot command prepares the data directory and then ends by itself, so no server has
    // to be stopped.
    Velmora v(dir, {"-data", data, "-enable-admin"});
    EXPECT_EQ(v.wait(), 0);
    EXPECT_EQ(modeOf(data), c.wantMode);
    EXPECT_EQ(v.err().find("data directory: ") != std::string::npos, c.wantWarning) << v.err();
  }
  // A data directory that cannot be created ends the start.
  std::ofstream(dir.sub("file")) << "x";
  // A path below a regular file cannot be made, not even by root, so this case does not depend on
  // who runs the tests.
  Velmora v(dir, {"-data", dir.sub("file") + "/sub", "-enable-admin"});
  EXPECT_EQ(v.wait(), 1);
  EXPECT_NE(v.err().find("mkdir"), std::string::npos);
}

TEST(HealthCheck, ExitStatus) {
  ArtifactDir dir;
  Velmora server(dir, serveArgs(dir.sub("data")));
  const int port = server.port();
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int want;
  };
  // The address comes from the flag or from VL_ADDR, and one without a host must still find the
  // local server. A port where nothing listens and an address without a colon both end with 1.
  const Case cases[] = {
      {{"-healthcheck", "-addr", "127.0.0.1:" + std::to_string(port)}, {}, 0},
      {{"-healthcheck"}, {{"VL_ADDR", ":" + std::to_string(port)}}, 0},
      {{"-healthcheck", "-addr", "127.0.0.1:" + std::to_string(freePort())}, {}, 1},
      {{"-healthcheck"}, {{"VL_ADDR", "8085"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 2 ? c.args[2] : c.env.begin()->second);
    Velmora v(dir, c.args, c.env);
    EXPECT_EQ(v.wait(), c.want);
    // The exit status is the whole answer; success and failure are both silent.
    EXPECT_EQ(v.out(), "");
    EXPECT_EQ(v.err(), "");
  }
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

TEST(Listener, SecondInstanceOnTheSamePortFails) {
  ArtifactDir dir;
  Velmora first(dir, serveArgs(dir.sub("one")));
  const int port = first.port();
  // The second server has a data directory of its own, so the port is the only thing that the two
  // share.
  Velmora second(dir, {"-data", dir.sub("two"), "-addr", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.err().find("running on"), std::string::npos);
  // The other tests stop the server with SIGTERM; SIGINT must end it with 0 as well.
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_NE(first.err().find("running on http://127.0.0.1:" + std::to_string(port) + "/"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora::testing
