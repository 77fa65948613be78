// Entry point of the Velmora server: reads the flags and the environment, runs
// a one-shot command or starts the server, serves until an interrupt or
// terminate signal, and winds down in a fixed order.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "apierr/error.hpp"
#include "assets/tree.hpp"
#include "http/server.hpp"
#include "safenet/client.hpp"
#include "safenet/curlapi.hpp"
#include "server/backup/backup.hpp"
#include "server/front.hpp"
#include "server/server.hpp"
#include "server/sso/sso.hpp"
#include "store/store.hpp"
#include "util/alloc.hpp"
#include "util/crypto.hpp"
#include "util/encoding.hpp"
#include "util/flags.hpp"
#include "util/log.hpp"
#include "util/net.hpp"
#include "util/random.hpp"
#include "util/space.hpp"
#include "workflows/script.hpp"

extern char** environ;

namespace {

using namespace velmora;

constexpr std::string_view kProduct = "Velmora";
constexpr std::string_view kVersion = VELMORA_VERSION;
constexpr auto kShutdownGrace = std::chrono::seconds(8);
constexpr auto kJobsGrace = std::chrono::seconds(8);
constexpr std::size_t kMinKeyBytes = 32;

// A fatal error: its line, then the end of the process without any clean-up.
[[noreturn]] void fatal(std::string_view line) {
  util::logLine(line);
  std::_Exit(1);
}

std::string errorText(const std::exception_ptr& e) { return apierr::textOf(e); }

// An environment variable, the empty value counting as not set.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Reads a variable and removes it from the environment, overwriting the
// original text as well: the process's initial environment block stays
// readable through /proc, and a secret must not linger there.
std::string takeEnv(const char* name) {
  std::string value = env(name);
  const std::size_t len = std::strlen(name);
  std::vector<char*> texts;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, name, len) == 0 && (*e)[len] == '=') texts.push_back(*e);
  }
  ::unsetenv(name);
  for (char* t : texts) std::memset(t, 0, std::strlen(t));
  return value;
}

// Creates the directory and every missing parent with mode 0700; true when
// this call created the directory itself.
bool makeDataDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return false;
  fs::path path(dir);
  fs::path partial;
  bool created = false;
  for (const auto& part : path) {
    partial /= part;
    if (partial.empty() || partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      created = true;
      continue;
    }
    const int err = errno;
    if (err == EEXIST && fs::is_directory(partial, ec)) continue;
    throw std::runtime_error("mkdir " + dir + ": " + std::strerror(err));
  }
  if (!created) throw std::runtime_error("mkdir " + dir + ": not a directory");
  return true;
}

// Tightens the data directory to 0700. An existing directory is tightened
// only when it is empty or already holds the database: a directory such as
// /tmp or a home directory given by mistake keeps its mode.
void tightenDataDir(const std::string& dir, bool createdNow) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!createdNow) {
    const bool holdsDB = fs::exists(fs::path(dir) / "velmora.db", ec);
    const bool empty = fs::is_empty(dir, ec) && !ec;
    if (!holdsDB && !empty) {
      util::logf(
          "data directory: {} already holds other files and no velmora.db – its mode is left "
          "as it is",
          dir);
      return;
    }
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    util::logf("data directory: chmod {}: {}", dir, std::strerror(errno));
  }
}

// The whole content of a file; throws with the failing step and its reason.
std::string readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      ::close(fd);
      throw std::runtime_error("read " + path + ": " + std::strerror(err));
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

std::size_t discardBody(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// The exit status of a health check of the instance listening on `addr`.
int checkHealth(std::string_view addr) {
  std::string host, port;
  try {
    const auto [h, p] = util::splitHostPort(addr);
    host = h;
    port = p;
  } catch (const std::exception&) {
    return 1;
  }
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const std::string url = "http://" + host + ":" + port + "/healthz";

  const safenet::CurlAPI* api = nullptr;
  try {
    api = &safenet::curl();
  } catch (const std::exception& e) {
    util::logf("healthcheck: {}", e.what());
    return 1;
  }
  CURL* curl = api->easy_init();
  if (curl == nullptr) return 1;
  api->easy_setopt(curl, CURLOPT_URL, url.c_str());
  api->easy_setopt(curl, CURLOPT_TIMEOUT_MS, 4000L);
  api->easy_setopt(curl, CURLOPT_NOPROXY, "*");
  api->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  api->easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  const CURLcode rc = api->easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) api->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  api->easy_cleanup(curl);
  return rc == CURLE_OK && status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The stop signals are blocked from the first instant, before any thread
  // exists, and every thread made later inherits the block: a signal that
  // comes while the server starts stays pending until the watcher takes it,
  // so it always goes through the shutdown and never ends a process that is
  // half started. A one-shot command gives them back their default effect.
  sigset_t stopSignals, original;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, &original);
  const auto stopSignalsEndTheProcess = [&] { pthread_sigmask(SIG_SETMASK, &original, nullptr); };

  // Before any thread starts: the allocator's arenas and how much freed
  // memory each keeps.
  util::tuneAllocator();

  // 1. Flags, with defaults from the environment.
  bool version = false, headless = false, enableAdmin = false, healthcheck = false;
  std::string addr, data, createToken, createRemoteToken;
  util::FlagSet flags(argc > 0 ? argv[0] : "velmora");
  const std::string envAddr = env("VL_ADDR"), envData = env("VL_DATA");
  flags.boolean("version", &version, false, "print version and exit");
  flags.text("addr", &addr, envAddr.empty() ? ":8085" : envAddr, "listen address");
  flags.text("data", &data, envData.empty() ? "./data" : envData, "data directory");
  flags.text("create-token", &createToken, "",
             "create an API token with write access under this name, print it and exit (e.g. "
             "for the test seed)");
  flags.text("create-remote-token", &createRemoteToken, "",
             "create an API token for remote administration under this name, print it and exit "
             "(remote mode, headless servers)");
  flags.boolean("headless", &headless, env("VL_HEADLESS") == "1",
                "no admin on this instance: no sign-in, no sessions – administer it from another "
                "instance (remote mode)");
  flags.boolean("enable-admin", &enableAdmin, false,
                "switch the admin back on (after it was switched off under Settings → System) "
                "and exit");
  flags.boolean("healthcheck", &healthcheck, false,
                "check /healthz of the running instance (for the container image) and exit");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.parse(args, std::cerr)) {
    case util::FlagSet::Result::ok:
      break;
    case util::FlagSet::Result::help:
      return 0;
    case util::FlagSet::Result::error:
      return 2;
  }

  // 2. The version line comes before everything else.
  if (version) {
    std::cout << kProduct << " " << kVersion << std::endl;
    return 0;
  }
  // 3. Health check of a running instance.
  if (healthcheck) {
    stopSignalsEndTheProcess();
    return checkHealth(addr);
  }

  // The script engine of workflows starts before any thread that runs
  // scripts exists and ends after every such thread has been joined. Its
  // start takes longer than the rest of the start-up and few requests need
  // it, so it starts on a thread of its own once the store is open and the
  // server built (their page faults would otherwise queue behind its); a
  // script that comes first waits for it, and an engine that cannot start
  // ends the process. Like every thread, its threads and the engine's helper
  // threads are made with the stop signals blocked. OpenSSL's own set-up on
  // first use takes some milliseconds too; it runs at once on another thread
  // (a first use here waits for it).
  std::optional<workflows::ScriptEngine> scripts;
  const auto startScripts = [&] {
    try {
      scripts.emplace([](std::exception_ptr e) { fatal(errorText(e)); });
    } catch (const std::exception&) {
      fatal(errorText(std::current_exception()));
    }
  };
  std::jthread cryptoStart;
  try {
    cryptoStart = std::jthread([] { util::prepareCrypto(); });
  } catch (const std::exception&) {
    fatal(errorText(std::current_exception()));
  }

  // Everything the server writes holds accounts, submissions or keys: files
  // are private to the owner (0600) and directories too (0700), whatever the
  // umask it was started with.
  ::umask(077);

  // 4. The data directory.
  bool createdNow = false;
  try {
    createdNow = makeDataDir(data);
  } catch (const std::exception&) {
    fatal(errorText(std::current_exception()));
  }
  tightenDataDir(data, createdNow);

  // 5. The store; closed on every return from here on, never on a fatal exit.
  std::unique_ptr<store::Store> st;
  try {
    st = store::Store::Open((std::filesystem::path(data) / "velmora.db").string());
  } catch (const std::exception&) {
    fatal(errorText(std::current_exception()));
  }

  // A restore that a crash interrupted is finished or dropped before
  // anything reads the database, and what interrupted restores left behind
  // goes.
  server::recoverRestores(*st, std::filesystem::path(data));

  // 6. One-shot commands: only the first that applies runs, once the script
  // engine has started (a broken one stops them as it stops the server).
  if (enableAdmin || !createRemoteToken.empty() || !createToken.empty()) {
    startScripts();
    scripts->wait();
    // Its threads are made: from here on a stop signal reaches this thread
    // alone, with its default effect.
    stopSignalsEndTheProcess();
  }
  if (enableAdmin) {
    try {
      st->SetSetting("admin_disabled", "0");
    } catch (const std::exception&) {
      fatal(errorText(std::current_exception()));
    }
    std::cout << "admin switched on \u2013 restart the server if it is running" << std::endl;
    st->Close();
    return 0;
  }
  if (!createRemoteToken.empty() || !createToken.empty()) {
    const bool remote = !createRemoteToken.empty();
    std::string secret;
    try {
      secret = st->CreateAPIToken(remote ? createRemoteToken : createToken, true,
                                  remote ? "remote" : "", 0)
                   .secret;
    } catch (const std::exception&) {
      fatal(errorText(std::current_exception()));
    }
    std::cout << secret << std::endl;
    st->Close();
    return 0;
  }

  // 7. Server start.
  std::string setupToken = takeEnv("VL_SETUP_TOKEN");
  std::string encryptionKey = takeEnv("VL_ENCRYPTION_KEY");
  if (const std::string keyFile = env("VL_ENCRYPTION_KEY_FILE");
      !keyFile.empty() && encryptionKey.empty()) {
    std::string content;
    try {
      content = readWholeFile(keyFile);
    } catch (const std::exception& e) {
      fatal(std::string("VL_ENCRYPTION_KEY_FILE: ") + e.what());
    }
    encryptionKey = std::string(util::trimSpace(content));
  }
  std::vector<util::Network> trusted;
  try {
    trusted = util::parseCIDRs(env("VL_TRUSTED_PROXIES"));
  } catch (const std::exception& e) {
    fatal(std::string("VL_TRUSTED_PROXIES: ") + e.what());
  }
  std::string publicURL(util::trimSpace(env("VL_PUBLIC_URL")));
  while (!publicURL.empty() && publicURL.back() == '/') publicURL.pop_back();
  if (!publicURL.empty() && !publicURL.starts_with("https://") &&
      !publicURL.starts_with("http://")) {
    fatal("VL_PUBLIC_URL must start with https:// or http://");
  }
  if (setupToken.empty()) {
    bool noAccount = true;
    try {
      noAccount = st->UserCount() == 0;
    } catch (const std::exception&) {
      // A count that fails is treated like no account: a code protects setup.
      util::logf("setup: counting the accounts failed: {}", errorText(std::current_exception()));
    }
    if (noAccount) {
      setupToken = util::base32Std(util::randomBytes(10));
      util::logf(
          "no account yet \u2013 setup code: {} (enter it when creating the first account; set "
          "VL_SETUP_TOKEN to choose your own)",
          setupToken);
    }
  }
  if (!encryptionKey.empty() && encryptionKey.size() < kMinKeyBytes) {
    fatal(fmt::format("VL_ENCRYPTION_KEY must have at least {} characters", kMinKeyBytes));
  }
  std::vector<server::ssoConfig> providers;
  if (const std::string ssoText = env("VL_SSO_PROVIDERS"); !ssoText.empty()) {
    try {
      providers = server::ParseSSOEnv(ssoText);
    } catch (const std::exception& e) {
      fatal(std::string("VL_SSO_PROVIDERS: ") + e.what());
    }
  }
  takeEnv("VL_SSO_PROVIDERS");

  server::Config cfg;
  cfg.AdminFS = &assets::dist();
  cfg.Version = std::string(kVersion);
  cfg.SetupToken = setupToken;
  cfg.DataDir = data;
  cfg.EncryptionKey = encryptionKey;
  cfg.TrustedProxies = trusted;
  cfg.PublicURL = publicURL;
  cfg.Headless = headless;
  std::unique_ptr<server::Server> srv = server::New(*st, std::move(cfg));
  srv->SetSSOEnv(std::move(providers));
#ifdef VELMORA_TEST_HOOKS
  // The crash tests end the process as a power cut would, at a named step of
  // a restore. Only the test build has this.
  if (const std::string at = env("VELMORA_TEST_KILL_AT"); !at.empty()) {
    srv->backups.onStep = [at](std::string_view step) {
      if (step != at) return;
      util::logf("test: killed at {}", step);
      ::raise(SIGKILL);
    };
  }
#endif
  startScripts();

  std::stop_source background;
  std::thread jobs([&srv, token = background.get_token()] { srv->RunJobs(token); });

  std::unique_ptr<http::Server> listener;
  try {
    listener = std::make_unique<http::Server>(
        addr, [&srv](http::Response& w, http::Request& r) { srv->ServeHTTP(w, r); },
        http::ServerOptions{.quick = server::QuickRequest, .onIdle = util::releaseFreeMemory});
  } catch (const std::exception&) {
    fatal(errorText(std::current_exception()));
  }
  util::logf("{} {} running on http://{}/", kProduct, kVersion, listener->address());

  // The watcher: the one thread that takes the stop signals, which every
  // thread has blocked since the start; one that came earlier is taken now.
  bool stoppedInTime = true;
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // Later signals stay blocked and pending: they neither end the process
    // nor start the sequence again.
    if (!listener->shutdown(kShutdownGrace)) {
      util::logLine("shutdown: context deadline exceeded");
      stoppedInTime = false;
    }
    background.request_stop();
    // Queued workflows and handed-over mails share one grace period.
    const auto graceEnd = std::chrono::steady_clock::now() + kJobsGrace;
    srv->WaitJobs(kJobsGrace);
    if (!srv->jobsDone.done()) stoppedInTime = false;
    if (!srv->WaitSender(graceEnd)) stoppedInTime = false;
  });

  try {
    listener->serve();
  } catch (const std::exception&) {
    fatal(errorText(std::current_exception()));
  }
  // Serving has ended; the shutdown is complete once the watcher is.
  watcher.join();
  background.request_stop();
  if (!stoppedInTime) {
    // Requests or jobs still run past their deadline: the process ends
    // without waiting for them, and without closing the store under them.
    std::cout.flush();
    std::_Exit(0);
  }
  jobs.join();
  listener.reset();
  srv.reset();
  st->Close();
  return 0;
}
