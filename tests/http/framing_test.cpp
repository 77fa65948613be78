// Body framing decided from the header, and the chunked decoder: the cases
// where two readers of one byte stream could disagree about where a request
// ends must be refused, never guessed.
#include "http/framing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::http {
namespace {

// Kind and close are compared only where wantRefuse is 0, so K::none in the refused rows is a
// filler, not an expectation.
TEST(DecideFraming, Table) {
  struct Case {
    const char* name;
    FramingFields f;
    int wantRefuse;
    Framing::Kind wantKind;
    bool wantClose;
  };
  // The defaults describe HTTP/1.1 without a length; version 10 stands for HTTP/1.0. `cl` says
  // whether a length was given and `n` holds its value, so a length of 0 can be told from none.
  auto fields = [](int hosts, std::string host, int tes, std::string te, bool cl,
                   std::uint64_t n = 0, unsigned version = 11) {
    FramingFields f;
    f.hostCount = hosts;
    f.host = std::move(host);
    f.transferEncodingCount = tes;
    f.transferEncoding = std::move(te);
    f.contentLength = cl;
    f.contentLengthValue = n;
    f.version = version;
    return f;
  };
  using K = Framing::Kind;
  // A chunked body has a findable end only if chunked is the last coding. "gzip, chunked" ends
  // clearly but holds a coding that is not supported, hence 501; "chunked, gzip", or a length
  // beside a transfer coding, leaves the end in doubt, hence 400.
  const Case cases[] = {
      {"no body", fields(1, "example.com", 0, "", false), 0, K::none, false},
      {"length", fields(1, "example.com:8085", 0, "", true, 12), 0, K::length, false},
      {"zero length", fields(1, "x", 0, "", true, 0), 0, K::none, false},
      {"chunked", fields(1, "[::1]:80", 1, "chunked", false), 0, K::chunked, false},
      {"chunked any case", fields(1, "x", 1, "Chunked", false), 0, K::chunked, false},
      {"chunked on 1.0 closes", fields(1, "x", 1, "chunked", false, 0, 10), 0, K::chunked, true},
      {"missing host", fields(0, "", 0, "", false), 400, K::none, false},
      {"missing host on 1.0", fields(0, "", 0, "", false, 0, 10), 0, K::none, false},
      {"two hosts", fields(2, "x", 0, "", false), 400, K::none, false},
      {"host with a path and user", fields(1, "a/b@c", 0, "", false), 400, K::none, false},
      {"host with user", fields(1, "user@example.com", 0, "", false), 400, K::none, false},
      {"host with space", fields(1, "exa mple.com", 0, "", false), 400, K::none, false},
      {"host with bad port", fields(1, "example.com:80a", 0, "", false), 400, K::none, false},
      {"gzip alone", fields(1, "x", 1, "gzip", false), 400, K::none, false},
      {"identity", fields(1, "x", 1, "identity", false), 400, K::none, false},
      {"chunked then gzip", fields(1, "x", 1, "chunked, gzip", false), 400, K::none, false},
      {"chunked twice", fields(1, "x", 2, "chunked,chunked", false), 400, K::none, false},
      {"gzip then chunked", fields(1, "x", 1, "gzip, chunked", false), 501, K::none, false},
      {"chunked with length", fields(1, "x", 1, "chunked", true, 5), 400, K::none, false},
      {"gzip with length", fields(1, "x", 1, "gzip", true, 5), 400, K::none, false},
      {"empty coding", fields(1, "x", 1, "", false), 400, K::none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Framing got = decideFraming(c.f);
    EXPECT_EQ(got.refuse, c.wantRefuse);
    if (c.wantRefuse == 0) {
      EXPECT_EQ(got.kind, c.wantKind);
      EXPECT_EQ(got.close, c.wantClose);
    }
  }
}

struct Decoded {
  ChunkedDecoder::Status status;
  std::string body;
  std::size_t used = 0;  // input bytes consumed in all
};

// Feeds `in` in pieces of `step` bytes, as slow clients send it.
Decoded decodeAll(std::string_view in, std::size_t step, std::size_t metaLimit = 65536) {
  ChunkedDecoder d(metaLimit);
  Decoded out;
  out.status = ChunkedDecoder::Status::more;
  char buf[7];  // small, so that a full output is exercised too
  std::size_t pos = 0;
  // Input that runs out while the status is still `more` ends the loop too, which is how an
  // incomplete body shows: "3\r\nab" gives `more` and "ab".
  while (out.status == ChunkedDecoder::Status::more && pos < in.size()) {
    const std::string_view piece = in.substr(pos, step);
    std::size_t used = 0, made = 0;
    out.status = d.decode(piece, buf, sizeof buf, used, made);
    out.body.append(buf, made);
    // Moves on by what the decoder took, not by `step`: when buf is full, the rest of the piece is
    // offered again. "Wikipedia" has 9 bytes and buf 7, so even a whole input takes more than one
    // call.
    pos += used;
    // Without progress the next round would offer the same piece again and never end.
    if (used == 0 && made == 0) break;
  }
  out.used = pos;
  return out;
}

TEST(ChunkedDecoder, Table) {
  using S = ChunkedDecoder::Status;
  struct Case {
    const char* name;
    std::string in;
    S want;
    std::string wantBody;
  };
  // Error rows also list the data given out before the fault: "2\r\nabc" yields "ab" and fails at
  // the c, where a CR is due. The overflowing size is 2^64 in hex, one more than 64 bits hold.
  const Case cases[] = {
      {"two chunks", "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", S::done, "Wikipedia"},
      {"hex upper and lower", "A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n", S::done,
       "01234567890123456789"},
      {"extension", "3;name=\"v\"\r\nabc\r\n0;x\r\n\r\n", S::done, "abc"},
      {"space before extension", "3 ;x\r\nabc\r\n0\r\n\r\n", S::done, "abc"},
      {"trailer fields", "3\r\nabc\r\n0\r\nX-A: 1\r\nX-B: 2\r\n\r\n", S::done, "abc"},
      {"data may hold line feeds", "3\r\na\nb\r\n0\r\n\r\n", S::done, "a\nb"},
      {"incomplete", "3\r\nab", S::more, "ab"},
      {"bare LF after size", "3\nabc\r\n0\r\n\r\n", S::error, ""},
      {"bare LF after data", "3\r\nabc\n0\r\n\r\n", S::error, "abc"},
      {"bare LF ends body", "3\r\nabc\r\n0\r\n\n", S::error, "abc"},
      {"bare LF in trailer", "0\r\nX: 1\n\r\n", S::error, ""},
      {"no size", "\r\nabc\r\n", S::error, ""},
      {"bad size", "x\r\n", S::error, ""},
      {"negative size", "-1\r\n", S::error, ""},
      {"size overflow", "10000000000000000\r\n", S::error, ""},
      {"data longer than size", "2\r\nabc\r\n", S::error, "ab"},
      {"control byte in extension", std::string("1;\x01\r\na\r\n0\r\n\r\n"), S::error, ""},
  };
  for (const auto& c : cases) {
    // Pieces of one byte split each CR LF and size line, and must give the same result as the
    // input in one piece.
    for (const std::size_t step : {c.in.size(), std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(step));
      const Decoded got = decodeAll(c.in, step);
      EXPECT_EQ(got.status, c.want);
      EXPECT_EQ(got.body, c.wantBody);
    }
  }
}

TEST(ChunkedDecoder, StopsAtTheEndOfTheBody) {
  const std::string next = "GET / HTTP/1.1\r\n";
  const Decoded got = decodeAll("2\r\nok\r\n0\r\n\r\n" + next, 1000);
  EXPECT_EQ(got.status, ChunkedDecoder::Status::done);
  EXPECT_EQ(got.body, "ok");
  // The piece holds 28 bytes, of which the body takes 12. A larger count would swallow the start
  // of the next request.
  EXPECT_EQ(got.used, std::string("2\r\nok\r\n0\r\n\r\n").size());
}

TEST(ChunkedDecoder, TrailerAndExtensionsAreBounded) {
  // The trailer of 70,000 bytes that once took the process down.
  const std::string trailer = "0\r\nX: " + std::string(70000, 'a') + "\r\n\r\n";
  // The trailer exceeds the default limit of 65,536 but no piece of 4,096 does, so the count has
  // to carry over from call to call.
  EXPECT_EQ(decodeAll(trailer, 4096).status, ChunkedDecoder::Status::error);
  const std::string ext = "1;" + std::string(70000, 'e') + "\r\na\r\n0\r\n\r\n";
  EXPECT_EQ(decodeAll(ext, 4096).status, ChunkedDecoder::Status::error);
  // Many small trailer lines count together.
  std::string many = "0\r\n";
  // Each line takes 105 bytes with its CR LF, 10,500 in all: over the limit of 1000 used first
  // below, well under the default used second.
  for (int i = 0; i < 100; ++i) many += "X: " + std::string(100, 'b') + "\r\n";
  many += "\r\n";
  EXPECT_EQ(decodeAll(many, 4096, 1000).status, ChunkedDecoder::Status::error);
  EXPECT_EQ(decodeAll(many, 4096).status, ChunkedDecoder::Status::done);
}

}  // namespace
}  // namespace velmora::http
