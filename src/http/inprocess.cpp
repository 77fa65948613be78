#include "http/inprocess.hpp"

#include "http/respond.hpp"
#include "util/log.hpp"

namespace velmora::http {

namespace {

class StringWriter : public BodyWriter {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  void write(std::string_view data) override { out_.append(data); }

 private:
  std::string& out_;
};

}  // namespace

Request makeRequest(Call call) {
  Request req;
  req.setMethod(std::move(call.method));
  req.setTarget(call.target);
  for (auto& [k, v] : call.headers) req.headers().add(std::move(k), std::move(v));
  if (call.chunked) {
    req.setContentLength(std::nullopt);
  } else {
    req.setContentLength(call.body.size());
  }
  req.setRemote(std::move(call.remoteIP), call.remotePort);
  req.setBody(std::make_unique<StringBody>(std::move(call.body)));
  return req;
}

Recorded dispatchInProcess(const Handler& serve, Call call) {
  const bool head = call.method == "HEAD";
  Request req = makeRequest(std::move(call));
  Response res;
  serveGuarded(serve, res, req);
  Recorded out;
  out.status = res.status();
  out.body = res.body();
  if (res.producer() && !head) {
    out.body.clear();
    StringWriter w(out.body);
    try {
      res.producer()(w);
    } catch (const std::exception& e) {
      // The head has gone out; a failing producer ends the connection. The
      // caller sees a cut answer, the log says why. In-process calls reach the
      // API by ids, so the path carries no link token.
      util::logf("http: answer to {} {} cut short: {}", req.method(), req.path(), e.what());
      out.closed = true;
    }
  }
  if (head) out.body.clear();
  out.headers = std::move(res.headers());
  out.closed = out.closed || res.closesConnection() || req.bodyFailed();
  return out;
}

}  // namespace velmora::http
