// The submission store: random ids, completing partial submissions, the
// filter of lists, deletion with its log, retention and replaced files.
#include <algorithm>
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "store/values.hpp"
#include "store_testing.hpp"

namespace velmora::store {
namespace {

// Tests how submissions are stored, searched, counted, deleted, expired and edited. The fixture
// opens a store with two forms on a fresh file and replaces its clock by a number the tests set,
// so ages and orders come out exact. Its add() stores a submission at that time; the tests then
// move the clock, call the store and read back through its methods or plain SQL. Some expectations
// come from a second, simpler way to the same answer, such as a query straight on the table.
// States the store would not produce itself are written by SQL past its methods.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kNow = 1'800'000'000;

TEST(Ids, NewAndValid) {
  const std::string id = NewID("s_");
  EXPECT_EQ(id.size(), 18u);
  EXPECT_TRUE(ValidID(id, "s_"));
  EXPECT_NE(NewID("s_"), id);
  // After the prefix an id has exactly 16 characters from a to z and 2 to 7, which is why 0, 1, 8
  // and 9 fail. The two path-like texts have the right length of 18, so their characters alone
  // must get them refused.
  const std::pair<std::string, bool> cases[] = {
      {"s_abcdefghijklmnop", true},  {"s_abcdefghijklmno", false},  {"s_abcdefghijklmnopq", false},
      {"s_Abcdefghijklmnop", false}, {"s_abcdefghijklmn0p", false}, {"s_abcdefghijklmn1p", false},
      {"s_abcdefghijklmn8p", false}, {"s_abcdefghijklmn9p", false}, {"f_abcdefghijklmnop", false},
      {"s_2345672345672345", true},  {"s_/../abcdefghijkl", false}, {"s_abcdefgh/..ijklm", false},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ValidID(in, "s_"), want);
  }
}

class SubmissionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = Store::Open(dir.file("velmora.db"));
    // Reads clock on each call, so assigning to clock moves the store's time from the next call
    // on. It is set before the first write of the fixture.
    store->Clock = [this] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(clock.load()));
    };
    form = store->CreateForm("a", "A", "{}", "").ID;
    otherForm = store->CreateForm("b", "B", "{}", "").ID;
  }

  // A submission stored at the current clock.
  Submission add(std::string data, std::string status = "complete", std::int64_t formID = 0) {
    // 0 stands for the fixture's first form, since a default argument cannot name the member form.
    Submission s = testing::newSubmission(formID > 0 ? formID : form, std::move(status));
    s.Data.text = std::move(data);
    store->CreateSubmission(s);
    return s;
  }

  std::vector<std::string> idsOf(const SubmissionQuery& q) {
    std::vector<std::string> ids;
    for (const auto& s : store->ListSubmissions(q).Items) ids.push_back(s.ID);
    return ids;
  }

  // Declared before store and so destroyed after it: the database is closed before its directory
  // is removed.
  testing::TempDir dir;
  std::unique_ptr<Store> store;
  std::atomic<std::int64_t> clock{kNow};
  std::int64_t form = 0;
  std::int64_t otherForm = 0;
};

TEST_F(SubmissionStoreTest, CompletingAPartialSubmission) {
  Submission s = add(R"({"name":"Ann"})", "partial");
  s.Files = {testing::fileRow(NewID("f_"), "cv", "cv.pdf", 12)};
  store->SetSubmissionStep(s.ID, "s2");
  clock = kNow + kDay;
  s.Status = "complete";
  s.Data.text = R"({"name":"Ann","cv":{}})";
  store->UpdateSubmission(s);
  // Completing counts as the receipt: CreatedAt moves from kNow to kNow + 86400, in the row and in
  // the caller's struct.
  EXPECT_EQ(s.CreatedAt, kNow + kDay);
  const Submission got = store->GetSubmission(s.ID);
  EXPECT_EQ(got.Status, "complete");
  EXPECT_EQ(got.CreatedAt, kNow + kDay);
  EXPECT_EQ(got.UpdatedAt, kNow + kDay);
  EXPECT_EQ(got.Data.text, s.Data.text);
  ASSERT_EQ(got.Files.size(), 1u);
  EXPECT_EQ(got.Files[0].Name, "cv.pdf");
  EXPECT_EQ(store->SubmissionStep(s.ID), "s2");
  EXPECT_EQ(store->CountComplete(form), 1);

  // A complete submission is never continued: nothing changes, no file row
  // is added.
  s.Files = {testing::fileRow(NewID("f_"), "cv", "late.pdf", 1)};
  s.Data.text = "{}";
  try {
    store->UpdateSubmission(s);
    ADD_FAILURE() << "updated twice";
  } catch (const apierr::Error& e) {
    EXPECT_EQ(e.Code, "common.notFound");
  }
  // The refused update must leave no file row behind either; the one file that remains is cv.pdf.
  EXPECT_EQ(store->GetSubmission(s.ID).Files.size(), 1u);
  EXPECT_EQ(store->GetSubmission(s.ID).Data.text, R"({"name":"Ann","cv":{}})");

  EXPECT_THROW(store->SubmissionStep("s_unknownunknownun"), apierr::Error);
  EXPECT_THROW(store->GetSubmissionFile("s_unknownunknownun", s.Files[0].ID), apierr::Error);
}

TEST_F(SubmissionStoreTest, FailedCreateStoresNothing) {
  Submission s = testing::newSubmission(form);
  const std::string fileID = NewID("f_");
  // Both rows carry the same id, so the second cannot be stored. By then the submission and the
  // first file may already be written, and the failed create must take them back.
  s.Files = {testing::fileRow(fileID, "a", "a", 1), testing::fileRow(fileID, "b", "b", 1)};
  EXPECT_ANY_THROW(store->CreateSubmission(s));
  EXPECT_EQ(store->queryValue<std::int64_t>("SELECT COUNT(*) FROM submissions"), 0);
  EXPECT_EQ(store->queryValue<std::int64_t>("SELECT COUNT(*) FROM submission_files"), 0);
}

TEST_F(SubmissionStoreTest, SearchIsLiteralAndIgnoresASCIICase) {
  const auto percent = add(R"({"rate":"50% off"})");
  add(R"({"rate":"50 off"})");  // what a wildcard "%" would find
  const auto snake = add(R"({"key":"a_b"})");
  add(R"({"key":"axb"})");  // what a wildcard "_" would find
  const auto word = add(R"({"city":"berlin"})");
  const auto accent = add(R"({"city":"Émile"})");
  const auto slash = add(R"({"path":"c:\\x"})");
  const auto other = add(R"({"city":"berlin"})", "complete", otherForm);

  struct Case {
    const char* search;
    std::vector<std::string> want;
  };
  // % and _ must match themselves, not act as wildcards. LIKE folds ASCII letters alone: BERLIN
  // finds berlin, but émile does not find Émile. An id is compared whole and within the chosen
  // form: _ finds one row although each id contains one, and the id from the other form finds
  // nothing.
  const Case cases[] = {
      {"50%", {percent.ID}},
      {"a_b", {snake.ID}},
      {"BERLIN", {word.ID}},
      {"émile", {}},
      {"Émile", {accent.ID}},
      {R"(c:\\x)", {slash.ID}},
      {snake.ID.c_str(), {snake.ID}},
      {other.ID.c_str(), {}},
      {"%", {percent.ID}},
      {"_", {snake.ID}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    SubmissionQuery q;
    q.FormID = form;
    q.Search = c.search;
    EXPECT_EQ(idsOf(q), c.want);
  }
  // Without a form, every form's submissions.
  SubmissionQuery everywhere;
  everywhere.Search = "berlin";
  EXPECT_EQ(idsOf(everywhere), (std::vector<std::string>{other.ID, word.ID}));
}

// A search for an id-shaped text goes to the keys; it must find exactly what
// the plain condition over every answer finds, in the same order.
TEST_F(SubmissionStoreTest, SearchForAnIDFindsWhatTheAnswersHold) {
  const auto target = add("{}");
  std::string upper = target.ID;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  clock = kNow + 1;
  const auto quoted = add(R"({"ref":")" + target.ID + R"("})");
  const auto shouted = add(R"({"ref":")" + upper + R"("})", "partial");
  clock = kNow + 2;
  // The id stands inside a longer run of letters and digits, so a search that relied on word
  // borders would miss it.
  const auto embedded = add(R"({"note":"was)" + target.ID + R"(7 before"})");
  add(R"({"ref":")" + target.ID.substr(0, 17) + R"("})");  // one character short
  const auto elsewhere = add(R"({"ref":")" + target.ID + R"("})", "complete", otherForm);
  const auto unrelated = add(R"({"ref":"s_zzzzzzzzzzzzzzzz"})");
  // Answers that come to hold the id later, and ones that stop holding it.
  auto continued = add("{}", "partial");
  // This row must enter the results through an update, while the two after it must leave them, one
  // by replacement and one by deletion. An index filled just on insert would get all three wrong.
  continued.Data.text = R"({"ref":"x)" + target.ID + R"("})";
  store->UpdateSubmission(continued);
  auto replaced = add(R"({"ref":")" + target.ID + R"("})");
  replaced.Data.text = "{}";
  store->ReplaceSubmission(replaced);
  const auto gone = add(R"({"ref":")" + target.ID + R"("})");
  store->DeleteSubmissions(form, {gone.ID}, "manual", "");
  (void)quoted, (void)shouted, (void)embedded, (void)elsewhere, (void)unrelated;

  // The condition as it reads without the index, straight on the table.
  const auto plain = [&](const SubmissionQuery& q) {
    // Builds the expected answer from the table itself. There is no condition for From, so a new
    // case that sets From needs one added here.
    std::string sql = "SELECT id FROM submissions WHERE (data LIKE ? ESCAPE '\\' OR id = ?)";
    std::string like = "%";
    for (char c : q.Search) {
      // Escapes the special characters of LIKE: s_ab becomes %s\_ab%, where the underscore matches
      // nothing but itself.
      if (c == '\\' || c == '%' || c == '_') like += '\\';
      like += c;
    }
    like += '%';
    std::vector<Value> args{like, q.Search};
    if (q.FormID > 0) {
      sql += " AND form_id = ?";
      args.emplace_back(q.FormID);
    }
    if (!q.Status.empty()) {
      sql += " AND status = ?";
      args.emplace_back(q.Status);
    }
    if (q.To > 0) {
      sql += " AND created_at < ?";
      args.emplace_back(q.To);
    }
    std::vector<std::string> ids;
    // rowid settles equal times, the later insert first; without it the order of ties would be
    // left open.
    for (const Row& r : store->queryArgs(sql + " ORDER BY created_at DESC, rowid DESC", args)) {
      ids.push_back(r.get<std::string>(0));
    }
    return ids;
  };

  struct Case {
    std::string search;
    std::int64_t formID;
    std::string status;
    std::int64_t to;
  };
  // The first case finds five rows: the target by its own id, and quoted, shouted, embedded and
  // continued by their answers. Without a form, elsewhere makes six. The bound kNow + 2 leaves
  // target, quoted and shouted. In capitals the id finds four, because the comparison with the id
  // column minds case.
  const Case cases[] = {
      {target.ID, form, "", 0},
      {target.ID, 0, "", 0},
      {target.ID, form, "partial", 0},
      {target.ID, form, "", kNow + 2},
      {upper, form, "", 0},
      {unrelated.ID, form, "", 0},
      {"s_zzzzzzzzzzzzzzzz", 0, "", 0},
      {"s_aaaaaaaaaaaaaaaa", form, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search + " form " + std::to_string(c.formID) + " " + c.status);
    SubmissionQuery q;
    q.Search = c.search;
    q.FormID = c.formID;
    q.Status = c.status;
    q.To = c.to;
    const auto want = plain(q);
    const SubmissionList all = store->ListSubmissions(q);
    EXPECT_EQ(all.Total, static_cast<std::int64_t>(want.size()));
    EXPECT_EQ(idsOf(q), want);
    // A page of it, with the total of every match.
    q.Limit = 2;
    q.Offset = 1;
    const SubmissionList page = store->ListSubmissions(q);
    EXPECT_EQ(page.Total, static_cast<std::int64_t>(want.size()));
    std::vector<std::string> got;
    for (const auto& s : page.Items) got.push_back(s.ID);
    // Keeps the start within the list. Five matches give the second and third; a single match
    // gives an empty page, while Total still says 1.
    const auto from = want.begin() + std::min<std::size_t>(1, want.size());
    EXPECT_EQ(
        got, std::vector<std::string>(from, from + std::min<std::ptrdiff_t>(2, want.end() - from)));
  }
}

// The number of a form's submissions is kept beside the schema; it must
// follow every road that stores or removes one, a form's deletion included.
TEST_F(SubmissionStoreTest, KeptCountsFollowEveryChange) {
  const auto check = [&](std::int64_t formID) {
    const auto counted = store->queryValue<std::int64_t>(
        "SELECT COUNT(*) FROM submissions WHERE form_id = ?", formID);
    EXPECT_EQ(store->GetForm(formID).Submissions, counted);
    SubmissionQuery whole;
    whole.FormID = formID;
    whole.Limit = 1;
    EXPECT_EQ(store->ListSubmissions(whole).Total, counted);
    for (const Form& f : store->ListForms()) {
      if (f.ID == formID) {
        EXPECT_EQ(f.Submissions, counted);
      }
    }
  };
  check(form);
  auto partial = add("{}", "partial");
  const auto a = add("{}");
  const auto b = add("{}");
  add("{}", "complete", otherForm);
  check(form);
  partial.Status = "complete";
  store->UpdateSubmission(partial);
  check(form);
  // The id given twice counts once and the unknown one not at all, so 3 becomes 2.
  store->DeleteSubmissions(form, {a.ID, a.ID, "s_unknownunknownun"}, "manual", "ann");
  check(form);
  store->DeleteSubmissions(form, {b.ID}, "retention", "");
  check(form);
  // Rows written by other roads than the store's methods count as well.
  store->exec(
      "INSERT INTO submissions (id, form_id, version, status, data, meta, created_at, "
      "updated_at) VALUES ('s_rawrawrawrawrawr', ?, 1, 'complete', '{}', '{}', 0, 0)",
      form);
  check(form);

  // The highest form id is given again after a deletion: the new form starts
  // from none.
  store->DeleteForm(otherForm);
  const auto again = store->CreateForm("b2", "B2", "{}", "").ID;
  // The next check means something only if the id really is reused: the deleted form had one
  // submission, which a leftover count would show.
  ASSERT_EQ(again, otherForm);
  EXPECT_EQ(store->GetForm(again).Submissions, 0);
  check(form);
}

TEST(KeptStructures, AFileWithoutThemGetsThemCountedOnOpening) {
  testing::TempDir dir;
  const auto path = dir.file("velmora.db");
  std::string mention;
  std::int64_t form = 0;
  {
    auto s = Store::Open(path);
    form = s->CreateForm("a", "A", "{}", "").ID;
    Submission target = testing::newSubmission(form);
    s->CreateSubmission(target);
    mention = target.ID;
  }
  {
    // As a file of an earlier release of the same schema would be.
    auto raw = testing::openRaw(path);
    // The triggers go too, so nothing counts or indexes the row inserted next. schema_version
    // keeps its number, so opening cannot learn from it that these parts are missing.
    raw.exec(
        "DROP TRIGGER submission_counts_insert; DROP TRIGGER submission_counts_delete; "
        "DROP TRIGGER submission_id_refs_insert; DROP TRIGGER submission_id_refs_update; "
        "DROP TRIGGER submission_id_refs_delete; DROP TABLE submission_counts; "
        "DROP TABLE submission_id_refs; DROP INDEX stat_counts_cover");
    raw.exec(
        "INSERT INTO submissions (id, form_id, version, status, data, meta, created_at, "
        "updated_at) VALUES ('s_rawrawrawrawrawr', " +
        std::to_string(form) + ", 1, 'complete', '{\"ref\":\"" + mention + "\"}', '{}', 5, 5)");
  }
  auto s = Store::Open(path);
  EXPECT_EQ(s->GetForm(form).Submissions, 2);
  SubmissionQuery q;
  q.FormID = form;
  q.Search = mention;
  // The target is found by its own id, the raw row by the mention in its answers, though it was
  // written while no index existed.
  EXPECT_EQ(s->ListSubmissions(q).Total, 2);
}

TEST_F(SubmissionStoreTest, TimesStatusAndPages) {
  std::vector<std::string> newestFirst;
  for (int i = 0; i < 25; ++i) {
    // i / 2 gives the seconds 0 to 12, with i = 24 alone in the last. Five are partial: 0, 5, 10,
    // 15 and 20.
    clock = kNow + i / 2;  // two submissions per second
    newestFirst.insert(newestFirst.begin(), add("{}", i % 5 == 0 ? "partial" : "complete").ID);
  }
  // Equal times: the later insert comes first.
  SubmissionQuery all;
  all.FormID = form;
  EXPECT_EQ(idsOf(all), newestFirst);

  SubmissionQuery page = all;
  page.Limit = 10;
  page.Offset = 20;
  const SubmissionList got = store->ListSubmissions(page);
  EXPECT_EQ(got.Total, 25);
  ASSERT_EQ(got.Items.size(), 5u);
  EXPECT_EQ(got.Items[0].ID, newestFirst[20]);

  struct Case {
    const char* name;
    std::int64_t from, to;
    const char* status;
    int limit, offset;
    std::int64_t wantTotal;
  };
  // From kNow + 10 on there are i = 20 to 24, five rows; before kNow + 1 there are i = 0 and 1.
  // Status minds case, so Complete finds nothing. With limit 0 the offset of 20 is ignored too,
  // and the list holds the whole total.
  const Case cases[] = {
      {"from is inclusive", kNow + 10, 0, "", 0, 0, 5},
      {"to is exclusive", 0, kNow + 1, "", 0, 0, 2},
      {"both", kNow + 1, kNow + 2, "", 0, 0, 2},
      {"partial", 0, 0, "partial", 0, 0, 5},
      {"unknown status", 0, 0, "Complete", 0, 0, 0},
      {"limit 0 lists all", 0, 0, "", 0, 20, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubmissionQuery q = all;
    q.From = c.from;
    q.To = c.to;
    q.Status = c.status;
    q.Limit = c.limit;
    q.Offset = c.offset;
    const auto list = store->ListSubmissions(q);
    EXPECT_EQ(list.Total, c.wantTotal);
    EXPECT_EQ(static_cast<std::int64_t>(list.Items.size()), c.wantTotal);
  }
}

TEST_F(SubmissionStoreTest, DeletionsAreLoggedOnce) {
  const auto a = add("{}");
  const auto b = add("{}", "complete", otherForm);
  // A read mark has to go with its submission, or it would point to a row that is gone.
  store->exec("INSERT INTO submission_reads (reader, submission_id, read_at) VALUES ('u:1', ?, 1)",
              a.ID);
  clock = kNow + 60;
  // Four ids are given but one row goes: the repeat, the unknown id and the one from the other
  // form neither delete nor log anything.
  const auto deleted =
      store->DeleteSubmissions(form, {a.ID, a.ID, "s_unknownunknownun", b.ID}, "manual", "ann");
  EXPECT_EQ(deleted, std::vector<std::string>{a.ID});
  EXPECT_EQ(store->SubmissionIDs(otherForm), std::vector<std::string>{b.ID});
  EXPECT_EQ(store->queryValue<std::int64_t>("SELECT COUNT(*) FROM submission_reads"), 0);

  const DeletionList log = store->ListDeletions(form, 500);
  EXPECT_EQ(log.Total, 1);
  ASSERT_EQ(log.Items.size(), 1u);
  EXPECT_EQ(log.Items[0].SubmissionID, a.ID);
  EXPECT_EQ(log.Items[0].SubmittedAt, kNow);
  EXPECT_EQ(log.Items[0].DeletedAt, kNow + 60);
  EXPECT_EQ(log.Items[0].Reason, "manual");
  EXPECT_EQ(log.Items[0].DeletedBy, "ann");

  // The latest first, ties by log row; the total counts past the limit.
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(add("{}").ID);
  // The four go at one clock time, so their place in the log decides: the last id given is listed
  // first. With the earlier deletion the total is 5.
  store->DeleteSubmissions(form, ids, "retention", "");
  const DeletionList two = store->ListDeletions(form, 2);
  EXPECT_EQ(two.Total, 5);
  ASSERT_EQ(two.Items.size(), 2u);
  EXPECT_EQ(two.Items[0].SubmissionID, ids[3]);
  EXPECT_EQ(two.Items[1].SubmissionID, ids[2]);
}

TEST_F(SubmissionStoreTest, RetentionCountsFromReceiptOrLastChange) {
  FormUpdate keep30;
  keep30.RetentionDays = 30;
  store->UpdateForm(form, keep30);  // partial ones: 30 days by default
  FormUpdate keepForever;
  // 0 days means no limit for partial submissions. The period for complete ones is not set here,
  // and they must not expire either.
  keepForever.PartialRetentionDays = 0;
  store->UpdateForm(otherForm, keepForever);

  // Exactly 30 days old is not past the period; forms that keep everything
  // never expire anything.
  clock = kNow - 30 * kDay;
  add("{}");
  add("{}", "partial");
  clock = kNow - 300 * kDay;
  add("{}", "partial", otherForm);
  add("{}", "complete", otherForm);
  // One second beyond the 30 days. The next four are equally old, but voted and booked are tied to
  // a vote and a booking below, which keeps them from expiring.
  clock = kNow - 30 * kDay - 1;
  const auto older = add("{}");
  const auto partialOld = add("{}", "partial");
  const auto voted = add("{}");
  const auto booked = add("{}");
  clock = kNow - 31 * kDay;
  // Created 31 days ago, but the change a day ago is what counts, so it stays.
  auto touched = add("{}", "partial");
  clock = kNow - kDay;
  store->UpdateSubmission(touched);  // still partial, changed a day ago

  store->exec(
      "INSERT INTO polls (id, token, name, timezone, created_at, updated_at) "
      "VALUES (1, 't', 'p', 'UTC', 0, 0)");
  store->exec(
      "INSERT INTO poll_votes (id, poll_id, name, created_at, updated_at, submission_id) "
      "VALUES ('v_1', 1, 'n', 0, 0, ?), ('v_2', 1, 'n', 0, 0, '')",
      voted.ID);
  store->exec(
      "INSERT INTO booking_pages (id, key, name, created_at, updated_at) "
      "VALUES (1, 'k', 'b', 0, 0)");
  store->exec(
      "INSERT INTO bookings (id, page_id, type_id, date, starts_at, ends_at, name, email, "
      "submission_id, created_at, updated_at) "
      "VALUES ('b_1', 1, 't', '2027-01-01', 0, 0, 'n', 'e', ?, 0, 0)",
      booked.ID);

  const auto expired = store->ExpiredSubmissions(kNow);
  ASSERT_EQ(expired.size(), 1u);
  auto ids = expired.at(form);
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want = {older.ID, partialOld.ID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

TEST_F(SubmissionStoreTest, ReplacedAnswersKeepTheirFilesInStep) {
  Submission s = testing::newSubmission(form);
  const SubmissionFile one = testing::fileRow(NewID("f_"), "a", "one", 1);
  const SubmissionFile two = testing::fileRow(NewID("f_"), "b", "two", 2);
  const SubmissionFile three = testing::fileRow(NewID("f_"), "b", "three", 3);
  s.Files = {one, two};
  store->CreateSubmission(s);

  clock = kNow + 5;
  s.Version = 2;
  s.Data.text = R"({"x":1})";
  // Files are matched by id: one is known and keeps its row despite the new name and size, three
  // is added, and two, no longer listed, is removed and its id returned.
  s.Files = {testing::fileRow(one.ID, "a", "renamed", 9), three};
  EXPECT_EQ(store->ReplaceSubmission(s), std::vector<std::string>{two.ID});
  const Submission got = store->GetSubmission(s.ID);
  EXPECT_EQ(got.Version, 2);
  EXPECT_EQ(got.CreatedAt, kNow);
  EXPECT_EQ(got.UpdatedAt, kNow + 5);
  ASSERT_EQ(got.Files.size(), 2u);
  EXPECT_EQ(got.Files[0].Name, "one");  // an existing row stays as it was
  EXPECT_EQ(got.Files[1].Name, "three");
  EXPECT_EQ(store->GetSubmissionFile(s.ID, three.ID).Size, 3);

  // A save that read file one as kept, after another save removed it, fails
  // whole instead of bringing back a row whose file is gone.
  Submission stale = s;
  s.Files = {three};
  EXPECT_EQ(store->ReplaceSubmission(s, {}), std::vector<std::string>{one.ID});
  stale.Data.text = R"({"x":2})";
  stale.Files = {testing::fileRow(one.ID, "a", "one", 1), three};
  // stale was copied while file one still existed. Its save names one as kept, the row is gone,
  // and the answers must still hold x = 1 afterwards.
  EXPECT_THROW(store->ReplaceSubmission(stale, {one.ID}), apierr::Error);
  const Submission after = store->GetSubmission(s.ID);
  EXPECT_EQ(after.Data.text, R"({"x":1})");
  ASSERT_EQ(after.Files.size(), 1u);
  EXPECT_EQ(after.Files[0].ID, three.ID);

  // Only complete submissions are replaced.
  Submission partial = add("{}", "partial");
  EXPECT_THROW(store->ReplaceSubmission(partial), apierr::Error);
}

}  // namespace
}  // namespace velmora::store
