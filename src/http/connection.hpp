// One client connection of the transport, on its own strand of a lane. Its
// network side never blocks: reading the header, reading a small body ahead
// (within the process-wide read-ahead budget), writing what the socket did
// not take at once, draining an unread body and the lingering close are
// asynchronous, each under a deadline. The handler runs in place in blocking
// style, counted by the pool; it reads the rest of a large body from the
// socket under the request's deadline and the minimum data rate, and while it
// waits for those bytes it does not count against the pool's handler bound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/ahead_buffer.hpp"
#include "http/budget.hpp"
#include "http/framing.hpp"
#include "http/handler.hpp"
#include "http/pool.hpp"
#include "http/server.hpp"

namespace velmora::http {

class Connection;

/// What the connections share with the server: the serve function, the
/// options, the thread pool, the stop flag and the registry of open
/// connections.
struct ServerCore {
  Handler serve;
  ServerOptions options;
  WorkerPool* pool = nullptr;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable changed;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> open;
  // Last, so that it goes first: connections that still wait in it give
  // their bytes back and unregister on the way out.
  std::optional<ReadAheadBudget> budget;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(ServerCore& core, boost::asio::ip::tcp::socket socket);
  ~Connection();

  /// Registers the connection and starts reading on its lane.
  void start();
  boost::asio::any_io_executor executor() { return socket_.get_executor(); }
  /// At shutdown, on the lane: closes the connection unless a request of it
  /// is under way.
  void closeIfIdle();
  /// From the server's destructor: breaks every pending or blocking I/O of
  /// the connection. Called with `core.mu` held.
  void abortLocked();

 private:
  friend class ConnectionBody;
  // `parked`: the header is read and the body waits for room in the
  // read-ahead budget; nothing is read meanwhile.
  enum class State { idle, header, parked, body, active, writing, draining, lingering };

  void readRequest();
  void waitRequest();
  void readMore();
  void onRead(const boost::system::error_code& ec, std::size_t n);
  void startHeader();
  void parseHeader();
  void beginRequest();
  void startReadAhead();
  /// The client has closed its side with less of the body sent than the
  /// length it declared: the body can never be complete.
  bool bodyAbandoned();
  void readAhead();
  void releaseAhead();
  Clock::time_point bodyDeadline() const;
  void dispatch();
  void writeRest();
  /// Drops `n` sent bytes from the front of the body's parts still to go.
  void skipSent(std::size_t n);
  void afterAnswer();
  void drain();
  void refuse(int status);
  void sendThenClose(std::string text);
  void lingerClose();
  void lingerRead();
  void closeSocket();
  void setDeadline(Clock::time_point at);
  void watch();
  void handle();
  bool decodeBuffered(char* out, std::size_t n, std::size_t& made);

  ServerCore& core_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerAt_ = Clock::time_point::max();
  bool timedOut_ = false;
  bool closed_ = false;
  int fd_;  // guarded by core_.mu once registered
  // Read by `closeIfIdle` on whichever thread of the lane runs it, possibly
  // while a handler on another one moves the connection on.
  std::atomic<State> state_{State::idle};
  bool first_ = true;
  Clock::time_point requestStart_;

  boost::beast::flat_buffer buffer_;
  std::size_t scanned_ = 0;  // header bytes already checked for bare line feeds
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;

  // The request under way.
  Framing framing_;
  std::uint64_t lengthLeft_ = 0;
  ChunkedDecoder decoder_;
  bool bodyDone_ = true;
  bool expect_ = false;
  bool continued_ = false;
  AheadBuffer ahead_;        // body bytes read ahead of the handler
  std::size_t charged_ = 0;  // what `ahead_` holds of the read-ahead budget
  std::string aheadError_;   // why reading ahead stopped short, for the handler
  std::size_t aheadPos_ = 0;
  std::uint64_t drained_ = 0;
  bool closeAfter_ = false;
  // What the socket did not take of an answer at once: the rest of its head,
  // then the rest of its body's parts from `outNext_` on (held by `outBody_`,
  // or built into the program).
  std::string out_;
  std::size_t outPos_ = 0;
  std::vector<BodyPiece> outBody_;
  std::vector<std::string_view> outTail_;
  std::size_t outNext_ = 0;

  std::string remoteIP_;
  std::uint16_t remotePort_ = 0;
};

}  // namespace velmora::http
