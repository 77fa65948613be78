/*
 * Checks that SecretBox seals a text under a context string and opens it again with the same key
 * and context alone. The key is either the configured text or the content of secret.key in the
 * data directory, which the first seal creates when it is missing. Tests of the file key therefore
 * seal with one box and open with a second one on the same directory, as a restart would. Two
 * kinds of failure are told apart throughout: coded errors that a user can act on, and plain
 * exceptions for trouble with the file system.
 */
#include "server/secretbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "apierr/error.hpp"
#include "store/store.hpp"
#include "test_paths.hpp"
#include "util/encoding.hpp"

namespace velmora::server {
namespace {

namespace fs = std::filesystem;

// A fresh, empty data directory per test under the build's artefacts.
class SecretBoxTest : public ::testing::Test {
 protected:
  // The test's name picks the directory, so tests do not share a key file. Removing it first
  // matters on a second run, where a key left behind would hide whether the file gets created.
  SecretBoxTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(velmora::testpaths::artifactsDir()) / "secretbox" / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  fs::path keyPath() const { return dir_ / "secret.key"; }
  std::string dir() const { return dir_.string(); }

  // Binary mode on both sides keeps the bytes as they are, which the size and white space checks
  // rely on.
  static std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void writeFile(const fs::path& p, const std::string& content) {
    // The temporary stream closes with this statement, so a box used on the next line reads the
    // complete content.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }

  fs::path dir_;
};

// The code of a coded error thrown by `f`, "" for an uncoded one.
template <class F>
std::string errorCode(F f) {
  // Three outcomes stay distinct: the code, "" for an uncoded exception, and "no error" when
  // nothing is thrown. The coded type is caught first so that the general handler cannot take it.
  try {
    f();
  } catch (const apierr::Error& e) {
    return e.Code;
  } catch (const std::exception&) {
    return "";
  }
  return "no error";
}

TEST_F(SecretBoxTest, RoundTripAndLength) {
  SecretBox box("", dir());
  // The last text is split in two because a hex escape takes as many hex digits as follow, and the
  // "e" would be read as part of \x9f.
  const std::string secrets[] = {"", "x", "smtp-password", std::string(1000, 'k'),
                                 "gr\xc3\xb6\xc3\x9f"
                                 "e"};
  for (const auto& s : secrets) {
    SCOPED_TRACE(s.size());
    const std::string a = box.encryptSecret(s, "conn|c1|pagewell|https://a.example");
    const std::string b = box.encryptSecret(s, "conn|c1|pagewell|https://a.example");
    EXPECT_EQ(a.substr(0, 3), "v1:");
    // The sealed bytes are a 12-byte nonce, the text and a 16-byte tag, in padded base64 after
    // "v1:". For the 13 bytes of "smtp-password" that is 41 bytes, 56 characters, 59 with the
    // prefix.
    EXPECT_EQ(a.size(), 3 + 4 * ((s.size() + 28 + 2) / 3));
    EXPECT_NE(a, b);  // a fresh nonce every time
    EXPECT_EQ(box.decryptSecret(a, "conn|c1|pagewell|https://a.example"), s);
    EXPECT_EQ(box.decryptSecret(b, "conn|c1|pagewell|https://a.example"), s);
  }
  EXPECT_EQ(box.encryptSecret("", "x").size(), 43u);
  // Empty text means that no secret is stored and opens as empty under any context; a sealed empty
  // secret has 43 characters instead.
  EXPECT_EQ(box.decryptSecret("", "anything"), "");
}

TEST_F(SecretBoxTest, WhatDoesNotOpen) {
  SecretBox box("", dir());
  const std::string ctx = "smtp|mail.example|587|ann";
  const std::string sealed = box.encryptSecret("hunter2", ctx);
  std::string flipped = sealed;
  // Index 10 lies past the prefix and falls into the nonce. Picking between two letters guarantees
  // that the character really changes.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // 12 bytes of nonce, 7 of text and 16 of tag make 35, which leaves one "=" at the end of the
  // base64. The case "unpadded" cuts off exactly that character.
  const std::string raw = *util::decodeBase64Std(sealed.substr(3));
  struct Case {
    std::string name, text, context;
  };
  // Wrong context, wrong shape and damaged data all end in the same error, so a caller learns
  // nothing about which of them it was.
  const Case cases[] = {
      {"other context", sealed, "smtp|mail.example|588|ann"},
      {"context prefix only", sealed, "smtp|mail.example|587|an"},
      {"other prefix", "v2:" + sealed.substr(3), ctx},
      {"no prefix", sealed.substr(3), ctx},
      {"changed character", flipped, ctx},
      {"prefix alone", "v1:", ctx},
      {"short", "v1", ctx},
      {"not base64", "v1:***", ctx},
      {"unpadded", sealed.substr(0, sealed.size() - 1), ctx},
      {"nonce only", "v1:" + util::base64Std(raw.substr(0, 12)), ctx},
      {"shorter than nonce", "v1:" + util::base64Std(raw.substr(0, 11)), ctx},
      {"tag cut", "v1:" + util::base64Std(raw.substr(0, raw.size() - 1)), ctx},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      box.decryptSecret(c.text, c.context);
      ADD_FAILURE() << "opened";
    } catch (const apierr::Error& e) {
      EXPECT_EQ(e.Code, "secret.undecryptable");
      EXPECT_EQ(e.Msg,
                "stored secret cannot be decrypted \u2013 was VL_ENCRYPTION_KEY or "
                "data/secret.key changed?");
      EXPECT_FALSE(e.Params);
    }
  }
}

TEST_F(SecretBoxTest, KeyFileIsCreatedOnceAndReused) {
  std::string sealed;
  {
    SecretBox box("", dir());
    EXPECT_FALSE(fs::exists(keyPath()));  // nothing happens before the first use
    sealed = box.encryptSecret("token", "remote|1|https://r.example");
  }
  const std::string content = readFile(keyPath());
  // 64 hex digits and a line feed.
  ASSERT_EQ(content.size(), 65u);
  EXPECT_EQ(content.back(), '\n');
  // The first character that is not a lower-case hex digit is the line feed at index 64.
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
  // The mask removes the file type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A restart reads the same file; extra (Unicode) white space around the digits
  // changes nothing.
  SecretBox restarted("", dir());
  EXPECT_EQ(restarted.decryptSecret(sealed, "remote|1|https://r.example"), "token");
  EXPECT_EQ(readFile(keyPath()), content);
  // The first two bytes are a no-break space in UTF-8, which a trim limited to ASCII would leave
  // in place.
  writeFile(keyPath(), "\xc2\xa0 \r\n\t" + content.substr(0, 64) + "\n\n  ");
  SecretBox padded("", dir());
  EXPECT_EQ(padded.decryptSecret(sealed, "remote|1|https://r.example"), "token");
}

TEST_F(SecretBoxTest, ConfiguredKeyNeverTouchesTheFile) {
  // 32 characters, the minimum length that the key file test below reports.
  const std::string key(32, 'K');
  SecretBox box(key, dir());
  const std::string sealed = box.encryptSecret("s", "c");
  EXPECT_FALSE(fs::exists(keyPath()));
  // Even a broken key file beside it is not read.
  writeFile(keyPath(), "short");
  SecretBox again(key, dir());
  EXPECT_EQ(again.decryptSecret(sealed, "c"), "s");
  // The key material is the text itself: another key, or the file, opens nothing.
  SecretBox other(key + "x", dir());
  EXPECT_EQ(errorCode([&] { other.decryptSecret(sealed, "c"); }), "secret.undecryptable");
}

TEST_F(SecretBoxTest, ShortKeyFileFailsUntilFixed) {
  // 34 bytes in the file but 31 after trimming, so the length must be measured without the white
  // space.
  writeFile(keyPath(), "  " + std::string(31, 'a') + "\n");
  SecretBox box("", dir());
  // This box has as its configured key the same text that is written to the file at the end, so
  // what it seals now can be opened by `box` later.
  SecretBox good(std::string(32, 'a'), dir());
  const std::string sealed = good.encryptSecret("s", "c");
  // std::function gives the two lambdas a common type for the list. Sealing and opening must fail
  // alike, and the short file must not be replaced by a new key.
  for (auto op : {std::function<void()>([&] { box.encryptSecret("s", "c"); }),
                  std::function<void()>([&] { box.decryptSecret(sealed, "c"); })}) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const apierr::Error& e) {
      EXPECT_EQ(e.Code, "secret.keyFileInvalid");
      EXPECT_EQ(e.Msg, "data/secret.key is too short or damaged");
      ASSERT_TRUE(e.Params);
      // The minimum travels as a parameter beside the message.
      EXPECT_EQ(e.Params->at("min").as_int64(), 32);
    }
  }
  // Texts that cannot be a seal fail as such before the key is needed, and
  // the empty text opens without it.
  EXPECT_EQ(errorCode([&] { box.decryptSecret("v1:***", "c"); }), "secret.undecryptable");
  EXPECT_EQ(box.decryptSecret("", "c"), "");
  // The failure is not cached: a fixed file works without a restart, and a
  // key file of the administrator's own (32 bytes, not hex) is the key text.
  writeFile(keyPath(), std::string(32, 'a') + "\n");
  EXPECT_EQ(box.decryptSecret(sealed, "c"), "s");
}

TEST_F(SecretBoxTest, UnreadableKeyFileAndNoDataDirectory) {
  // A directory in the key file's place cannot be read as a file.
  fs::create_directory(keyPath());
  SecretBox box("", dir());
  // Expects an exception without a code: this is a file system problem, not a damaged key.
  EXPECT_EQ(errorCode([&] { box.encryptSecret("s", "c"); }), "");
  // The box must not clear away what stands in the key file's place.
  EXPECT_TRUE(fs::is_directory(keyPath()));

  // With neither a key nor a directory there is nowhere to keep one. Construction still succeeds;
  // the error comes with the first use.
  SecretBox noDir("", "");
  try {
    noDir.encryptSecret("s", "c");
    ADD_FAILURE() << "no error";
  } catch (const apierr::Error&) {
    ADD_FAILURE() << "coded";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "no data directory for secret.key");
  }
}

TEST_F(SecretBoxTest, ConcurrentFirstUseCreatesOneFile) {
  SecretBox box("", dir());
  constexpr int kThreads = 16;
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock.
  std::vector<std::string> sealed(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop changes it while threads run. Exceptions are
    // counted inside the thread, since one that escaped would end the whole program.
    threads.emplace_back([&, i] {
      try {
        sealed[i] = box.encryptSecret("secret " + std::to_string(i), "ctx");
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  // The results may be read only after all threads have finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(readFile(keyPath()).size(), 65u);
  // A new box knows just the key in the file. If two threads had made different keys, the texts
  // sealed with the lost one would not open here.
  SecretBox restarted("", dir());
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(restarted.decryptSecret(sealed[i], "ctx"), "secret " + std::to_string(i));
  }
}

}  // namespace
}  // namespace velmora::server
