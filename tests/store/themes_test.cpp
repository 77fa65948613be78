// The theme store on a clock the tests move: change stamps that rise within
// one millisecond, stale bases, missing rows and the order of the list.
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store_testing.hpp"

namespace velmora::store {
namespace {

class ThemeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = Store::Open(dir.file("velmora.db"));
    // Read anew on each call, so time stands still until a test stores another value in ms.
    store->Clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms.load()));
    };
  }

  // Returns the same t that CreateTheme took, with the stamps the store filled in.
  Theme create(const std::string& name) {
    Theme t;
    t.Name = name;
    t.Settings.text = R"({"radius":0})";
    store->CreateTheme(t);
    return t;
  }

  // Declared before store and so destroyed after it: the database is closed while its folder still
  // stands.
  testing::TempDir dir;
  std::unique_ptr<Store> store;
  std::atomic<std::int64_t> ms{1'800'000'000'123};
};

TEST_F(ThemeStoreTest, SavesRaiseTheStampAndAStaleBaseConflicts) {
  Theme t = create("Dark");
  // CreatedAt counts whole seconds and UpdatedAt milliseconds, both from the same clock reading.
  EXPECT_EQ(t.CreatedAt, 1'800'000'000);
  EXPECT_EQ(t.UpdatedAt, 1'800'000'000'123);
  const std::int64_t first = t.UpdatedAt;

  // Two saves within the same millisecond still differ.
  t.CSS = "a{}";
  store->UpdateTheme(t, first);
  EXPECT_EQ(t.UpdatedAt, first + 1);
  t.Settings.text.clear();
  // A base of 0 skips the stale check: the row stands at first + 1, yet the save passes.
  store->UpdateTheme(t, 0);
  EXPECT_EQ(t.UpdatedAt, first + 2);

  Theme stale = t;
  stale.Name = "Stale";
  try {
    store->UpdateTheme(stale, first);
    FAIL() << "a stale base was taken";
  } catch (const ConflictError& e) {
    // The error carries the stored row's stamp, not the caller's base.
    EXPECT_EQ(e.UpdatedAt, first + 2);
  }
  const Theme stored = store->GetTheme(t.ID);
  EXPECT_EQ(stored.Name, "Dark");
  EXPECT_EQ(stored.CSS, "a{}");
  // The cleared settings text was stored as an empty JSON object.
  EXPECT_EQ(stored.Settings.text, "{}");
  EXPECT_EQ(stored.UpdatedAt, first + 2);
}

TEST_F(ThemeStoreTest, MissingRowsAndOrder) {
  create("beta");
  create("Alpha");
  create("alpha");
  std::vector<std::string> names;
  for (const Theme& t : store->ListThemes()) names.push_back(t.Name);
  // Sorted by name, not by creation: "beta" was made first and comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));

  Theme gone;
  gone.ID = 99;
  EXPECT_THROW(store->GetTheme(99), apierr::Error);
  EXPECT_THROW(store->UpdateTheme(gone, 0), apierr::Error);
  EXPECT_THROW(store->DeleteTheme(99), apierr::Error);
}

}  // namespace
}  // namespace velmora::store
