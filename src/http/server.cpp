/*
 * Opens a listener, accepts connections on a thread of its own and hands each to a strand on the
 * worker pool, where the connection does its work. The constructor binds the address, start()
 * launches the threads, and shutdown() or the destructor ends them. The open connections are
 * listed in core under core.mu, and shutdown() waits for that list to become empty; stateMu guards
 * the flags that order start, stop and serve(). A shutdown that runs out of time leaves the
 * threads running, and the destructor then completes the stop.
 */
#include "http/server.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include "http/connection.hpp"
#include "http/pool.hpp"
#include "util/log.hpp"
#include "util/net.hpp"

namespace velmora::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Turns an address error into the "listen tcp ..." form that the other failures of open() use.
HostPort listenHostPort(std::string_view addr) {
  try {
    const auto [host, port] = util::splitHostPort(addr);
    return {std::string(host), std::string(port)};
  } catch (const util::AddressError& e) {
    throw std::runtime_error(fmt::format("listen tcp {}: {}", addr, e.why()));
  }
}

constexpr unsigned kDefaultWorkers = 128;
constexpr unsigned kDefaultBodyWaits = 128;

// hardware_concurrency() may return 0 when the number is unknown; the pool still gets one lane.
unsigned processors() { return std::max(1u, std::thread::hardware_concurrency()); }

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace

struct Server::Impl {
  // Declared first so that it outlives the I/O objects: connections still
  // queued in the context unregister themselves when it is destroyed.
  ServerCore core;
  // Declared before acceptIo and so destroyed after it: a pending accept holds a socket whose
  // strand belongs to the pool.
  WorkerPool pool;
  // Accepting runs on a thread of its own, so that no handler can hold it up.
  net::io_context acceptIo{1};
  // Keeps run() going when nothing is pending. After a shutdown that timed out the listener is
  // closed, yet the destructor posts to acceptIo again and waits; without this guard the thread
  // would be gone and that wait would not end.
  net::executor_work_guard<net::io_context::executor_type> acceptWork{acceptIo.get_executor()};
  std::thread acceptThread;
  tcp::acceptor acceptor;
  net::steady_timer retry;
  // Used only in the accept handler on the accept thread, so it needs no lock.
  bool acceptTrouble = false;  // an accept error was logged and none succeeded since

  std::mutex stateMu;
  std::condition_variable stateChanged;
  bool started = false;
  bool stopped = false;   // shutdown ran (serve returns)
  bool finished = false;  // every connection ended and every thread joined

  Impl(Handler serve, ServerOptions options)
      : pool(options.threads != 0 ? options.threads : processors(),
             options.workers != 0 ? options.workers : kDefaultWorkers,
             options.bodyWaits != 0 ? options.bodyWaits : kDefaultBodyWaits),
        acceptor(acceptIo),
        retry(acceptIo) {
    core.serve = std::move(serve);
    core.options = options;
    core.pool = &pool;
    if (options.onIdle) pool.onQuiet(options.onIdle, options.idleAfter);
    // A budget of 0 is raised to one byte.
    core.budget.emplace(std::max<std::size_t>(options.readAheadBudget, 1));
  }

  ~Impl() { stopAccepting(); }

  // May be called again: after the first call the thread is no longer joinable. It must not run on
  // the accept thread, which would then join itself.
  void stopAccepting() {
    acceptWork.reset();
    acceptIo.stop();
    if (acceptThread.joinable()) acceptThread.join();
  }

  // Binds and listens on the caller's thread; accepting starts later, in start(). Connections that
  // arrive in between wait in the system's queue.
  void open(std::string_view address) {
    const HostPort hp = listenHostPort(address);
    unsigned long port = 0;
    try {
      std::size_t used = 0;
      port = std::stoul(hp.port, &used);
      // "80x" parses as 80 but uses two of three characters, and "70000" is out of range; both end
      // in the handler below, as does an empty port.
      if (used != hp.port.size() || port > 65535) throw std::invalid_argument("port");
    } catch (const std::exception&) {
      throw std::runtime_error(fmt::format("listen tcp {}: unknown port", address));
    }
    boost::system::error_code ec;
    tcp::endpoint ep;
    bool dual = false;
    if (hp.host.empty()) {
      ep = tcp::endpoint(net::ip::address_v6::any(), static_cast<unsigned short>(port));
      dual = true;
    } else {
      const auto addr = net::ip::make_address(hp.host, ec);
      if (!ec) {
        ep = tcp::endpoint(addr, static_cast<unsigned short>(port));
      } else {
        // Not a literal address, so the name is resolved, blocking the caller, and the first
        // result is taken.
        tcp::resolver resolver(acceptIo);
        const auto results = resolver.resolve(hp.host, hp.port, ec);
        if (ec || results.empty()) {
          throw std::runtime_error(fmt::format("listen tcp {}: {}", address, ec.message()));
        }
        ep = results.begin()->endpoint();
      }
    }
    auto fail = [&](std::string_view step) {
      throw std::runtime_error(fmt::format("listen tcp {}: {}: {}", address, step, ec.message()));
    };
    acceptor.open(ep.protocol(), ec);
    if (ec && dual) {
      // No IPv6 on this machine: every IPv4 address instead.
      ep = tcp::endpoint(net::ip::address_v4::any(), static_cast<unsigned short>(port));
      dual = false;
      acceptor.open(ep.protocol(), ec);
    }
    if (ec) fail("socket");
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    // This has to be set before bind. It lets the one IPv6 socket take IPv4 clients as well.
    if (dual) acceptor.set_option(net::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (ec) fail("bind");
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) fail("listen");
  }

  void accept() {
    // The new socket is tied to a strand on a pool lane, so its handlers do not overlap, while
    // this completion runs on the accept thread. One accept is pending at a time; the handler
    // starts the next.
    acceptor.async_accept(net::make_strand(pool.next()), [this](const boost::system::error_code& ec,
                                                                tcp::socket socket) {
      if (ec) {
        // The is_open() test also covers a retry whose timer had already fired when the listener
        // was closed.
        if (ec == net::error::operation_aborted || core.stopping || !acceptor.is_open()) return;
        // Out of descriptors and the like: try again shortly. Said once per
        // episode, not on every retry.
        if (!acceptTrouble) util::logf("http: accept error: {}; retrying", ec.message());
        acceptTrouble = true;
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](const boost::system::error_code& e) {
          if (!e) accept();
        });
        return;
      }
      if (acceptTrouble) {
        util::logLine("http: accepting again");
        acceptTrouble = false;
      }
      boost::system::error_code ignored;
      // Turns off Nagle's algorithm so that small writes go out at once; the connection works
      // without it, so an error is ignored.
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Connection>(core, std::move(socket))->start();
      accept();
    });
  }

  // Before start() no thread runs acceptIo and a posted close would wait forever, so it is done
  // directly, under the lock that keeps start() out. Later it is posted, because acceptor and
  // timer belong to the accept thread. It has to precede stopAccepting(), after which the post
  // would not run.
  void closeListener() {
    {
      std::lock_guard lock(stateMu);
      if (!started) {
        boost::system::error_code ec;
        acceptor.close(ec);
        return;
      }
    }
    std::promise<void> done;
    net::post(acceptIo, [this, &done] {
      boost::system::error_code ec;
      acceptor.close(ec);
      retry.cancel();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Stops everything without waiting for requests; used by the destructor.
  // Sockets are broken first so that handlers waiting for a body fail.
  void abort() {
    core.stopping = true;
    closeListener();
    {
      std::lock_guard lock(core.mu);
      for (auto& [conn, weak] : core.open) conn->abortLocked();
    }
    stopAccepting();
    pool.stop();
    // Connections still waiting for read-ahead room go while their lanes'
    // contexts exist.
    core.budget->dropWaits();
  }
};

Server::Server(std::string_view address, Handler serve, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(serve), options)) {
  impl_->open(address);
}

// After a shutdown that drained in time everything is already joined and nothing is left to stop.
Server::~Server() {
  {
    std::lock_guard lock(impl_->stateMu);
    if (impl_->finished) return;
  }
  impl_->abort();
  std::lock_guard lock(impl_->stateMu);
  impl_->finished = true;
  impl_->stateChanged.notify_all();
}

std::string Server::address() const {
  boost::system::error_code ec;
  return endpointText(impl_->acceptor.local_endpoint(ec));
}

std::uint16_t Server::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

// A second call does nothing. The pool starts before the accept thread so that lanes are running
// when the first connection arrives.
void Server::start() {
  std::lock_guard lock(impl_->stateMu);
  if (impl_->started) return;
  impl_->started = true;
  net::post(impl_->acceptIo, [impl = impl_.get()] { impl->accept(); });
  impl_->pool.start();
  impl_->acceptThread = std::thread([impl = impl_.get()] {
    for (;;) {
      try {
        // An exception from a handler leaves run(), which may simply be called again; a normal
        // return means the context was stopped.
        impl->acceptIo.run();
        return;
      } catch (const std::exception& e) {
        util::logf("http: {}", e.what());
      }
    }
  });
}

void Server::serve() {
  start();
  std::unique_lock lock(impl_->stateMu);
  impl_->stateChanged.wait(lock, [&] { return impl_->stopped || impl_->finished; });
}

// The deadline is fixed first, so the time spent closing the listener counts against the grace
// period.
bool Server::shutdown(std::chrono::steady_clock::duration grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.stateMu);
    if (s.finished) return true;
  }
  s.core.stopping = true;
  s.closeListener();
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(s.core.mu);
    for (auto& [conn, weak] : s.core.open) {
      // A connection already being destroyed yields no reference and is passed over.
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  // Posted outside the lock: the last reference may go with the post.
  for (auto& c : open) {
    // Fetched beforehand because the next call moves c into the handler, and the order in which
    // its arguments are evaluated is not fixed.
    const auto executor = c->executor();
    net::post(executor, [c = std::move(c)] { c->closeIfIdle(); });
  }
  open.clear();
  bool drained = false;
  {
    std::unique_lock lock(s.core.mu);
    // Returns the state of the list at the deadline, so a grace of zero still succeeds when
    // nothing is open.
    drained = s.core.changed.wait_until(lock, deadline, [&] { return s.core.open.empty(); });
  }
  if (drained) {
    s.stopAccepting();
    s.pool.stop();
    std::lock_guard lock(s.stateMu);
    s.finished = true;
  }

  // serve() returns either way; on false the destructor finishes the stop.
  std::lock_guard lock(s.stateMu);
  s.stopped = true;
  s.stateChanged.notify_all();
  return drained;
}

}  // namespace velmora::http
