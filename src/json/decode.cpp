/*
 * Parses JSON text into a value tree and supplies the error wording for the decoding templates.
 * Syntax errors and type mismatches are both thrown as DecodeError.
 */
#include "json/decode.hpp"

#include <boost/json/error.hpp>

#include <fmt/format.h>

#include "json/parse.hpp"

namespace velmora::json {

boost::json::value parseFirst(std::string_view text) {
  StreamParser p;
  boost::system::error_code ec;
  const std::size_t used = p.write_some(text.data(), text.size(), ec);
  // A top-level number such as "12" could still go on, so the parser must be told that the input
  // has ended. Text cut short, such as "[1,", fails here as incomplete.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    if (ec == boost::json::error::incomplete) throw DecodeError("unexpected end of JSON input");
    // `used` counts the bytes consumed before the parser stopped.
    throw DecodeError(fmt::format("{} at offset {}", ec.message(), used));
  }
  return p.release();
}

void jsonRead(const boost::json::value& v, Raw& out) { out.text = encode(v); }

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

void typeError(const boost::json::value& v, std::string_view want) {
  throw DecodeError(fmt::format("cannot read {} as {}", kindName(v), want));
}

}  // namespace velmora::json
