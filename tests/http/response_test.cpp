/*
 * Checks how a response body is built from own and shared texts, read back as parts, and handed
 * over. A table of fill functions runs against fresh responses, comparing the size, the part views
 * and the joined text with one expected string. A second test empties a response into pieces and
 * follows the lifetime of a shared text through a weak pointer.
 */
#include "http/response.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::http {
namespace {

std::shared_ptr<const std::string> kept(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

std::string joined(const Response::BodyParts& parts) {
  std::string out;
  for (const std::string_view p : parts) out += p;
  return out;
}

// A body mixes its own text and shared texts in the order they were
// written; the shared ones are never copied until someone asks for the body
// as one text.
TEST(ResponseBody, SharedPartsKeepTheirOrderUncopied) {
  const auto a = kept("[kept a]");
  const auto b = kept("[kept b]");
  struct Case {
    std::string_view name;
    void (*fill)(Response&, const std::shared_ptr<const std::string>&,
                 const std::shared_ptr<const std::string>&);
    std::string_view want;
    // Neighbouring own writes merge: "one" and "two" make 1 part, while "<", a shared text and ">"
    // make 3, because a shared text stays a part of its own.
    std::size_t wantParts;
  };
  const Case cases[] = {
      {"own text only", [](Response& w, auto&, auto&) { w.write("one"), w.write("two"); }, "onetwo",
       1},
      {"shared alone", [](Response& w, auto& a, auto&) { w.writeShared(a); }, "[kept a]", 1},
      {"between own texts",
       [](Response& w, auto& a, auto&) { w.write("<"), w.writeShared(a), w.write(">"); },
       "<[kept a]>", 3},
      {"two in a row",
       [](Response& w, auto& a, auto& b) { w.writeShared(a), w.writeShared(b), w.write("!"); },
       "[kept a][kept b]!", 3},
      {"filled in place after one",
       [](Response& w, auto& a, auto&) { w.writeShared(a), w.bodyBuffer() += "tail"; },
       "[kept a]tail", 2},
      {"a fixed text becomes the first part",
       [](Response& w, auto& a, auto&) { w.writeFixed("fixed"), w.writeShared(a); },
       "fixed[kept a]", 2},
      {"a fixed text replaces everything",
       [](Response& w, auto& a, auto&) { w.write("x"), w.writeShared(a), w.writeFixed("fixed"); },
       "fixed", 1},
      {"reset forgets the parts",
       [](Response& w, auto& a, auto&) { w.writeShared(a), w.resetBody(), w.write("new"); }, "new",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response w;
    c.fill(w, a, b);
    EXPECT_EQ(w.bodySize(), c.want.size());
    // Taken before body() is called below, so the views show the parts as they were written, not
    // the joined text.
    const Response::BodyParts parts = w.bodyParts();
    EXPECT_EQ(parts.size(), c.wantParts);
    EXPECT_EQ(joined(parts), c.want);
    for (const std::string_view p : parts) {
      if (p == *a) EXPECT_EQ(p.data(), a->data());  // the kept bytes themselves
    }
    EXPECT_EQ(w.body(), c.want);
    // Asked again because body() may join the parts, which must not change the size.
    EXPECT_EQ(w.bodySize(), c.want.size());
  }
}

// What the transport takes over keeps the shared texts alive and holds the
// parts in order, the answer's own texts included.
TEST(ResponseBody, TakenPartsOwnWhatTheyShow) {
  Response w;
  w.write("head ");
  auto text = kept(std::string(100000, 'k'));
  const std::weak_ptr<const std::string> watch = text;
  // Moving gives up the test's own reference. If it kept one, watch could not expire at the end.
  w.writeShared(std::move(text));
  w.write(" tail");
  std::vector<BodyPiece> pieces = w.takeBody();
  EXPECT_EQ(w.bodySize(), 0u);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].text(), "head ");
  EXPECT_EQ(pieces[1].text().size(), 100000u);
  EXPECT_EQ(pieces[2].text(), " tail");
  EXPECT_FALSE(watch.expired());
  // The response is still alive here, so expiry also shows that it kept no reference after
  // takeBody().
  pieces.clear();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velmora::http
