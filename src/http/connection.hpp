// One client connection of the transport: reads each request's header
// asynchronously on the connection's strand (idle, header and read
// deadlines, header limit), runs the serve function in place on the worker
// thread, lets the handler read the body in blocking style, writes the answer
// and either waits for the next request or closes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/handler.hpp"
#include "http/server.hpp"

namespace velmora::http {

class Connection;

/// What the connections share with the server: the serve function, the
/// options, the stop flag and the registry of open connections.
struct ServerCore {
  Handler serve;
  ServerOptions options;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable changed;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> open;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& core, boost::asio::ip::tcp::socket socket);
  ~Connection();

  /// Registers the connection and starts reading on its strand.
  void start();
  boost::beast::tcp_stream::executor_type executor() { return stream_.get_executor(); }
  /// At shutdown: closes the connection if no request of it is being handled.
  void closeIfIdle();
  /// From the server's destructor: breaks every pending or blocking I/O of
  /// the connection. Called with `core.mu` held.
  void abortLocked();

 private:
  friend class SocketBody;
  enum class State { idle, reading, active, closing };

  void readRequest();
  void onFirstBytes(const boost::system::error_code& ec, std::size_t n);
  void readHeader();
  void onHeader(const boost::system::error_code& ec);
  void handle();
  void refuse(int status);
  void lingerClose();
  void onLinger(const boost::system::error_code& ec);
  void closeSocket();

  ServerCore& core_;
  boost::beast::tcp_stream stream_;
  int fd_;  // guarded by core_.mu once registered
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  State state_ = State::idle;
  bool first_ = true;
  std::chrono::steady_clock::time_point requestStart_;
  std::string remoteIP_;
  std::uint16_t remotePort_ = 0;
  char scratch_[4096];
};

}  // namespace velmora::http
