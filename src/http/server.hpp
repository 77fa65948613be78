// The HTTP/1.1 transport: listens on an address, reads each request's header
// (and a small body) asynchronously under its deadlines and limits, then runs
// the serve function in blocking style on a bounded pool of threads; the
// handler reads a large body on demand. What the socket does not take of an
// answer at once, unread bodies and closing are handled asynchronously under
// deadlines, so no client holds a thread. Keep-alive, pipelined requests and a
// graceful stop.
// Handlers see only http::Request and http::Response.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.hpp"

namespace velmora::http {

/// Bodies of at most this many bytes are read before their handler runs
/// (1 MiB of JSON with room to spare); the handler of a larger one reads it
/// as it comes, and may answer before it has.
inline constexpr std::uint64_t kReadAhead = 1024 * 1024 + 64 * 1024;

/// Limits and deadlines of the transport.
struct ServerOptions {
  /// Request line plus header fields; a larger header is answered 431.
  std::size_t headerLimit = 65536;
  /// From the start of a request until its header is complete.
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(10);
  /// From the start of a request until its body is read.
  std::chrono::steady_clock::duration readTimeout = std::chrono::minutes(10);
  /// A kept-alive connection waiting for its next request.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(120);
  /// The minimum data rate of a body: a read that gets no byte for this
  /// long ends the request.
  std::chrono::steady_clock::duration bodyStall = std::chrono::seconds(30);
  /// Memory that all bodies read ahead of their handlers may take at once.
  /// Past it further bodies wait unread (the clients feel TCP's flow
  /// control) until room is given back.
  std::size_t readAheadBudget = 64 * 1024 * 1024;
  /// Lanes of the thread pool, each with one thread kept ready (more while
  /// its handlers block); 0 means one per processor.
  unsigned threads = 0;
  /// The most handlers that run at once; beyond it a request is answered
  /// 503 "common.busy". 0 means 128.
  unsigned workers = 0;
  /// The most handlers that wait for bytes of their bodies at once; they do
  /// not count against `workers`, so slow senders cannot keep other
  /// requests out. A handler that would wait beyond it fails its read.
  /// 0 means 128.
  unsigned bodyWaits = 0;
  /// Tells the requests whose handlers are quick and never wait (on the
  /// store, the disk or the network): those run in place as their header
  /// arrives. When set, every other handler is deferred behind the lane's
  /// ready network events (`WorkerPool::defer`), so that quick requests never
  /// queue behind a lane full of store work. Unset, every handler runs in
  /// place. Called with the method and the request target as received.
  std::function<bool(std::string_view method, std::string_view target)> quick;
  /// Called on the transport's own monitor thread when no handler has run
  /// for `idleAfter` after a spell of work, once per quiet spell: the place
  /// to give back what a burst left behind. Unset, nothing is called.
  std::function<void()> onIdle;
  std::chrono::steady_clock::duration idleAfter = std::chrono::milliseconds(200);
};

class Server {
 public:
  /// Opens the listener on "host:port": ":8085" listens on every address
  /// (dual stack), "127.0.0.1:0" on a free port, "[::1]:8085" on an IPv6
  /// address. Throws std::runtime_error with the reason when it cannot.
  Server(std::string_view address, Handler serve, ServerOptions options = {});
  /// Stops at once: closes every connection and joins every thread, waiting
  /// for handlers that are still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The bound address as host and port ("[::]:8085", "127.0.0.1:41234").
  std::string address() const;
  std::uint16_t port() const;

  /// Starts accepting connections on the worker threads and returns.
  void start();
  /// Starts, then blocks until `shutdown` has finished.
  void serve();
  /// Graceful stop: no new connections, idle ones closed, running requests
  /// given until `grace` to finish (their connections close after the
  /// answer). True when every connection ended in time; then every thread
  /// has been joined. On false the running handlers go on; the destructor
  /// waits for them. Never call it from a handler of this server.
  bool shutdown(std::chrono::steady_clock::duration grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::http
