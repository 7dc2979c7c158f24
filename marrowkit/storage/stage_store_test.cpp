/*
 * Checks StageStore on files in a sandbox folder: which ids it accepts, when a stage expires, how
 * damage is handled, what a sweep removes and which bytes a write leaves. The fixture builds each
 * kind with a refusal that throws a plain struct, and a helper turns that throw into a value the
 * tests can compare. Many results are checked by listing the whole folder, so lock files,
 * temporaries and quarantine entries are part of what is expected. The moment of "now" is passed
 * in as fixed text, so expiry results do not depend on when the tests run.
 */
#include "marrowkit/storage/stage_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "marrowkit/core/errors.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::storage {
namespace {

namespace fs = std::filesystem;
using platform::SysTime;
using testing::list_dir;
using testing::read_file;
using testing::write_file;

// What a kind's refusal carries in these tests.
struct Refused {
  // Refused does not derive from std::exception, so the EXPECT_THROW checks for std::logic_error
  // cannot be met by a refusal.
  StageProblem problem;
};

// Without its hyphens this is exactly HEX_ID, so a store that takes one and turns down the other
// is judging the form, not the digits.
constexpr const char* UUID_ID = "0c6f1a2e-5b7d-4c3e-9a1f-2d3e4f5a6b7c";
// Index 12 is '4' and index 16 is '9', the two places uuid_v4_hex checks beyond length and digits.
constexpr const char* HEX_ID = "0c6f1a2e5b7d4c3e9a1f2d3e4f5a6b7c";
// The hex part has 'c' at index 12, so it would fail as uuid_v4_hex; prefixed_hex asks only for
// the prefix and 32 lower-case hex digits.
constexpr const char* PREFIXED_ID = "research-stage-0123456789abcdef0123456789abcdef";

// The optional is dereferenced unchecked, so pass only timestamps that parse_timestamp can read.
SysTime at(std::string_view timestamp) { return *platform::parse_timestamp(timestamp); }

// Stores made here hold no stage in memory. Two stores over the same folder() therefore see each
// other's files, which lets a test write through one and read through another.
class StageStoreTest : public testing::SandboxTest {
 protected:
  fs::path folder() const { return product() / "stages"; }

  // Schema version 1 and 24 hours are what the tests' dates and damaged texts are built around;
  // changing either changes which stages count as other_version or expired.
  StageKind kind(StageIdShape shape, StageLocking locking, bool isolate) const {
    return {.folder = folder(),
            .ids = {shape, shape == StageIdShape::prefixed_hex ? "research-stage-" : ""},
            .locking = locking,
            .isolate_damage = isolate,
            .schema_version = 1,
            .expiry = StageExpiry{std::chrono::hours(24)},
            .refuse = [](StageProblem problem) { throw Refused{problem}; }};
  }
  StageStore per_stage(bool isolate = true) const {
    return StageStore(kind(StageIdShape::uuid, StageLocking::per_stage, isolate), env());
  }

  // Gives nullopt when the call returns normally, which compares unequal to any StageProblem and
  // so fails the expectation. An exception of another type passes through instead of being taken
  // for a refusal.
  static std::optional<StageProblem> problem_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const Refused& refused) {
      return refused.problem;
    }
    return std::nullopt;
  }

  // Carries the version kind() asks for, so a stage made here is readable as well as datable.
  static JsonObject stage(std::string_view id, std::string_view created_at) {
    return JsonObject{{"schema_version", 1}, {"stage_id", id}, {"created_at", created_at}, {"rows", JsonArray{}}};
  }
};

TEST_F(StageStoreTest, EachIdFormAcceptsOnlyItsOwnIds) {
  struct Case {
    StageIdShape shape;
    std::string id;
    bool accepted;
  };
  // Rejected ids mostly sit one step from an accepted one, so each isolates a rule. The misplaced
  // hyphen still gives 36 characters, but index 8 holds '5' where '-' is required; "variant c" has
  // 'c' at index 16, outside "89ab".
  const std::vector<Case> cases = {
      {StageIdShape::uuid, UUID_ID, true},
      {StageIdShape::uuid, "0C6F1A2E-5B7D-4C3E-9A1F-2D3E4F5A6B7C", false},  // upper case
      {StageIdShape::uuid, "{0c6f1a2e-5b7d-4c3e-9a1f-2d3e4f5a6b7c}", false},
      {StageIdShape::uuid, HEX_ID, false},
      {StageIdShape::uuid, "0c6f1a2e-5b7d-4c3e-9a1f-2d3e4f5a6b7", false},    // one digit short
      {StageIdShape::uuid, "0c6f1a2e-5b7d-4c3e-9a1f-2d3e4f5a6b7g", false},
      {StageIdShape::uuid, "0c6f1a2e5-b7d-4c3e-9a1f-2d3e4f5a6b7c", false},   // hyphen out of place
      {StageIdShape::uuid, "../../0c6f1a2e-5b7d-4c3e-9a1f-2d3e", false},
      {StageIdShape::uuid_v4_hex, HEX_ID, true},
      {StageIdShape::uuid_v4_hex, "0c6f1a2e5b7d4c3eba1f2d3e4f5a6b7c", true},   // variant b
      {StageIdShape::uuid_v4_hex, "0c6f1a2e5b7d3c3e9a1f2d3e4f5a6b7c", false},  // version 3
      {StageIdShape::uuid_v4_hex, "0c6f1a2e5b7d4c3eca1f2d3e4f5a6b7c", false},  // variant c
      {StageIdShape::uuid_v4_hex, "0C6F1A2E5B7D4C3E9A1F2D3E4F5A6B7C", false},
      {StageIdShape::uuid_v4_hex, UUID_ID, false},
      {StageIdShape::uuid_v4_hex, std::string(HEX_ID) + "0", false},
      {StageIdShape::prefixed_hex, PREFIXED_ID, true},
      {StageIdShape::prefixed_hex, "research-stage-0123456789ABCDEF0123456789abcdef", false},
      {StageIdShape::prefixed_hex, "research-stage-0123456789abcdef0123456789abcde", false},
      {StageIdShape::prefixed_hex, "research-stage-0123456789abcdef0123456789abcdef0", false},
      {StageIdShape::prefixed_hex, "import-stage-0123456789abcdef0123456789abcdef", false},
      {StageIdShape::prefixed_hex, "0123456789abcdef0123456789abcdef", false},
  };
  for (const Case& c : cases) {
    const StageStore store(kind(c.shape, StageLocking::per_stage, true), env());
    EXPECT_EQ(store.accepts(c.id), c.accepted) << c.id;
    if (c.accepted) {
      EXPECT_EQ(store.path(c.id), folder() / (c.id + ".json"));
      // No file exists, yet read takes the per-stage lock before it looks, so each accepted id
      // leaves a lock file behind. The folder listing after the loop counts on that.
      EXPECT_EQ(problem_of([&] { store.read(c.id); }), StageProblem::missing) << c.id;
    } else {
      EXPECT_EQ(problem_of([&] { store.path(c.id); }), StageProblem::bad_id) << c.id;
      EXPECT_EQ(problem_of([&] { store.read(c.id); }), StageProblem::bad_id) << c.id;
      EXPECT_EQ(problem_of([&] { store.remove(c.id); }), StageProblem::bad_id) << c.id;
      // write checks the id itself before calling path, so a bad one is a caller's error,
      // std::logic_error, and not the kind's refusal.
      EXPECT_THROW(store.write(stage(c.id, "2026-01-05T10:00:00+00:00")), std::logic_error) << c.id;
    }
  }
  // A refused id never reaches the disk: only the accepted ids' reads left their lock files.
  EXPECT_EQ(list_dir(folder()),
            std::vector<std::string>({".0c6f1a2e-5b7d-4c3e-9a1f-2d3e4f5a6b7c.json.lock",
                                      ".0c6f1a2e5b7d4c3e9a1f2d3e4f5a6b7c.json.lock",
                                      ".0c6f1a2e5b7d4c3eba1f2d3e4f5a6b7c.json.lock",
                                      ".research-stage-0123456789abcdef0123456789abcdef.json.lock"}));

  // The common refusal: one sentence on one field, whatever the problem.
  const StageStore fielded({.folder = folder(), .refuse = refuse_on_field("stage_id", "Gone.")}, env());
  try {
    // The kind leaves its id form at the default, uuid, so these four characters fail the length
    // check and path refuses before any lock is taken.
    fielded.read("nope");
    ADD_FAILURE() << "not refused";
  } catch (const FinancialValidationError& error) {
    EXPECT_EQ(error.field() + ": " + error.message(), "stage_id: Gone.");
  }
}

TEST_F(StageStoreTest, StagesExpireJustAfterTheirTimeToLive) {
  const StageStore store = per_stage();
  const Json created = stage(UUID_ID, "2026-01-05T10:00:00+00:00");
  EXPECT_FALSE(store.expired(created, at("2026-01-05T10:00:00+00:00")));
  // The age is exactly 24 hours and the rule is "greater than ttl", so one microsecond more, as
  // below, is what tips it.
  EXPECT_FALSE(store.expired(created, at("2026-01-06T10:00:00+00:00"))) << "exactly the time to live still counts";
  EXPECT_TRUE(store.expired(created, at("2026-01-06T10:00:00.000001+00:00")));
  // 12:00 at +02:00 is 10:00 UTC, so the age is again exactly 24 hours.
  EXPECT_FALSE(store.expired(stage(UUID_ID, "2026-01-05T12:00:00+02:00"), at("2026-01-06T10:00:00Z")));

  JsonObject without = created.as_object();
  without.erase("created_at");
  JsonObject number = created.as_object();
  number["created_at"] = 20260105;
  // One value for each way the stamp can fail: no key, not text, text that is no moment, and no
  // object at all. "Now" equals the original creation time, so age cannot be the reason they
  // expire.
  for (const Json& unusable : {Json(without), Json(number), Json(stage(UUID_ID, "yesterday")), Json(JsonArray{})}) {
    EXPECT_TRUE(store.expired(unusable, at("2026-01-05T10:00:00Z"))) << unusable;
  }

  // The kind reads `created_at` with its own reader of moments.
  StageKind days = kind(StageIdShape::uuid, StageLocking::per_stage, true);
  // The reader turns "2026-01-05" into midnight UTC, so 48 hours end at 2026-01-07T00:00:00Z. The
  // default reader is replaced for this kind only.
  days.expiry = StageExpiry{std::chrono::hours(48), [](std::string_view text) {
                              return platform::parse_timestamp(std::string(text) + "T00:00:00Z");
                            }};
  const StageStore by_day(days, env());
  const Json on_day = JsonObject{{"created_at", "2026-01-05"}};
  EXPECT_FALSE(by_day.expired(on_day, at("2026-01-07T00:00:00Z")));
  EXPECT_TRUE(by_day.expired(on_day, at("2026-01-07T00:00:00.000001Z")));

  StageKind forever = days;
  forever.expiry.reset();
  // Without an expiry the answer is false before the value is looked at, so even an array, which
  // expires under the other kinds, does not.
  EXPECT_FALSE(StageStore(forever, env()).expired(Json(JsonArray{}), at("2100-01-01T00:00:00Z")));
}

TEST_F(StageStoreTest, DamagedStagesAreIsolatedOnlyWhereTheKindSaysSo) {
  const StageStore isolating = per_stage(true);
  const StageStore leaving = per_stage(false);
  const fs::path path = folder() / (std::string(UUID_ID) + ".json");

  // A cut-off object, valid JSON that is not an object, and an object behind a byte order mark:
  // all three count as damage.
  for (std::string_view damage : {"{\"schema_version\": 1,", "[1, 2]", "\xEF\xBB\xBF{}"}) {
    write_file(path, damage);
    // The leaving store has to read first: the isolating one moves the file away, and there would
    // be nothing left to compare.
    EXPECT_EQ(problem_of([&] { leaving.read(UUID_ID); }), StageProblem::unreadable) << damage;
    EXPECT_EQ(read_file(path), damage) << "left where it is";

    EXPECT_EQ(problem_of([&] { isolating.read(UUID_ID); }), StageProblem::missing) << damage;
    EXPECT_FALSE(fs::exists(path)) << damage;
  }
  EXPECT_EQ(list_dir(folder() / "quarantine").size(), 6u) << "three files with their notes";
  EXPECT_EQ(issues_with(CORRUPT_JSON_CODE).size(), 1u) << "one issue for the one stage name";

  // Another version is not damage, so the isolating store must leave the file in place too; the
  // load further down still finds it after the refused read.
  for (const StageStore* store : {&isolating, &leaving}) {
    write_file(path, R"({"schema_version": 2, "stage_id": "x"})");
    EXPECT_EQ(problem_of([&] { store->read(UUID_ID); }), StageProblem::other_version);
    // A missing schema_version is refused just like a wrong one.
    write_file(path, R"({"stage_id": "x"})");
    EXPECT_EQ(problem_of([&] { store->read(UUID_ID); }), StageProblem::other_version);
    // Loading without the version check is what sweep does, so that a stage of another version is
    // judged by its age alone.
    EXPECT_EQ(store->load(path, false).stage, Json(JsonObject{{"stage_id", "x"}})) << "any object when not checked";
    fs::remove(path);
    EXPECT_EQ(problem_of([&] { store->read(UUID_ID); }), StageProblem::missing);
  }
}

TEST_F(StageStoreTest, SweepRemovesOnlyExpiredAndUnreadableStages) {
  const std::string fresh = "1c6f1a2e5b7d4c3e9a1f2d3e4f5a6b7c", old = "2c6f1a2e5b7d4c3e9a1f2d3e4f5a6b7c",
                    broken = "3c6f1a2e5b7d4c3e9a1f2d3e4f5a6b7c", newer = "4c6f1a2e5b7d4c3e9a1f2d3e4f5a6b7c";
  const std::string old_temporary = "." + fresh + ".json.a1b2c3d4e5f6.tmp";
  // Belongs to no stage, yet the sweep's last step clears it as well and takes a lock for its
  // target, hence ".notes.json.lock" in the expected list.
  const std::string foreign_temporary = ".notes.json.a1b2c3d4e5f6.tmp";
  for (bool isolate : {true, false}) {
    fs::remove_all(folder());
    const StageStore store(kind(StageIdShape::uuid_v4_hex, StageLocking::per_stage, isolate), env());
    store.write(stage(fresh, "2026-01-05T10:00:00+00:00"));
    store.write(stage(old, "2026-01-03T10:00:00+00:00"));
    write_file(store.path(broken), "[1,");
    // Version 2 but only two hours old at the sweep, so it stays although read would refuse it.
    write_file(store.path(newer), "{\"schema_version\": 2, \"created_at\": \"2026-01-05T10:00:00+00:00\"}");
    write_file(folder() / old_temporary, "{half");
    write_file(folder() / foreign_temporary, "{half");
    // Upper-case digits are not an accepted id, so the sweep passes over this file although its
    // name ends in ".json".
    write_file(folder() / "ABCDEF00000040008000000000000000.json", "{}");
    write_file(folder() / "notes.json", "{");
    // The name is an accepted id, but only regular files are swept, so the directory stays and
    // gets no lock file.
    fs::create_directory(folder() / (std::string(HEX_ID) + ".json"));

    // At this moment fresh is 2 hours old and old is 50, on either side of the 24-hour limit.
    store.sweep(at("2026-01-05T12:00:00+00:00"));

    // The sweep took each stage's lock, then cleared what dead writers left.
    std::vector<std::string> expected = {"." + fresh + ".json.lock",  "." + old + ".json.lock",
                                         "." + broken + ".json.lock", "." + newer + ".json.lock",
                                         ".notes.json.lock",          "ABCDEF00000040008000000000000000.json",
                                         std::string(HEX_ID) + ".json", fresh + ".json",
                                         newer + ".json",             "notes.json"};
    // Isolation moves the broken stage into this folder; without it the sweep deletes the file
    // where it lies. Its own path is empty either way.
    if (isolate) expected.push_back("quarantine");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_dir(folder()), expected) << " isolate " << isolate;
    EXPECT_EQ(read_file(folder() / "notes.json"), "{");
  }

  StageKind forever = kind(StageIdShape::uuid_v4_hex, StageLocking::per_stage, true);
  forever.expiry.reset();
  fs::remove_all(folder());
  // Written directly, not through the store, so no lock file exists and the listing below would
  // show one if the sweep had gone past its first check.
  write_file(StageStore(forever, env()).path(old), "[1,");
  StageStore(forever, env()).sweep(at("2100-01-01T00:00:00Z"));
  EXPECT_EQ(list_dir(folder()), std::vector<std::string>{old + ".json"}) << "a kind that never expires is never swept";
}

// A file system whose removals are counted, and refused while `refuse` is set.
class CountedRemovals : public platform::FileSystem {
 public:
  bool remove(const fs::path& path) override {
    // Counted before the refusal, so a failed attempt counts too.
    ++removals;
    if (refuse) throw std::system_error(EBUSY, std::generic_category(), "remove " + path.string());
    return platform::FileSystem::remove(path);
  }
  int removals = 0;
  bool refuse = false;
};

TEST_F(StageStoreTest, RemovalsGoThroughTheFileSystemSeamAndOneRefusedWaitsForTheNextSweep) {
  // Declared before the Env that points to it, so it outlives the store using that Env.
  CountedRemovals files;
  const platform::Env through = in_sandbox({.fs = &files});
  const std::string old = "2c6f1a2e5b7d4c3e9a1f2d3e4f5a6b7c";
  const StageStore store(kind(StageIdShape::uuid_v4_hex, StageLocking::per_stage, true), through);
  store.write(stage(old, "2026-01-03T10:00:00+00:00"));
  files.refuse = true;
  // The stage is 50 hours old, so the sweep tries to remove it; the refusal must not escape, or
  // this call would end the test.
  store.sweep(at("2026-01-05T12:00:00+00:00"));
  EXPECT_EQ(files.removals, 1);
  EXPECT_TRUE(fs::exists(store.path(old))) << "a stage the disk would not let go stays";
  files.refuse = false;
  store.sweep(at("2026-01-05T12:00:00+00:00"));
  EXPECT_EQ(files.removals, 2);
  EXPECT_FALSE(fs::exists(store.path(old)));
  // The total reaches 3 only through the remove below, so neither this write nor the first one
  // goes through the counted removal.
  store.write(stage(old, "2026-01-05T10:00:00+00:00"));
  store.remove(old);
  EXPECT_EQ(files.removals, 3);
  EXPECT_FALSE(fs::exists(store.path(old)));
}

TEST_F(StageStoreTest, AStageIsWrittenInTheStoreFormUnderTheKindsLock) {
  // Keys are deliberately out of order, so the expected text shows the sorting at both levels. The
  // string "1.50" and the number 1.5 show that text keeps its digits.
  JsonObject written{{"stage_id", UUID_ID},
                     {"created_at", "2026-01-05T10:00:00+00:00"},
                     {"source", "Zürich – Konto"},
                     {"summary", JsonObject{{"valid", 2}, {"invalid", 0}}},
                     {"rows", JsonArray{JsonObject{{"quantity", "1.50"}, {"ratio", 1.5}, {"note", nullptr}}}},
                     {"notices", JsonArray{}},
                     {"schema_version", 1}};
  // The bytes the previews have always written: sorted keys, two-space
  // indent, non-ASCII as it is, one final newline.
  const std::string expected = std::string(R"({
  "created_at": "2026-01-05T10:00:00+00:00",
  "notices": [],
  "rows": [
    {
      "note": null,
      "quantity": "1.50",
      "ratio": 1.5
    }
  ],
  "schema_version": 1,
  "source": "Zürich – Konto",
  "stage_id": ")") + UUID_ID + R"(",
  "summary": {
    "invalid": 0,
    "valid": 2
  }
}
)";
  per_stage().write(written);
  EXPECT_EQ(read_file(folder() / (std::string(UUID_ID) + ".json")), expected);
  EXPECT_EQ(list_dir(folder()), std::vector<std::string>({"." + std::string(UUID_ID) + ".json.lock",
                                                          std::string(UUID_ID) + ".json"}));
  EXPECT_EQ(per_stage().read(UUID_ID), Json(written));
  // Only the stage goes; its lock file stays, as the listing shows.
  per_stage().remove(UUID_ID);
  EXPECT_EQ(list_dir(folder()), std::vector<std::string>{"." + std::string(UUID_ID) + ".json.lock"});

  // A kind locked by folder: the lock file sits beside the folder, and the
  // writer clears what a dead writer left in it first.
  fs::remove_all(folder());
  const StageStore by_folder(kind(StageIdShape::prefixed_hex, StageLocking::folder_writes, false), env());
  const std::string dead = std::string(".") + PREFIXED_ID + ".json.0a1b2c3d4e5f.tmp";
  // Placed before the first write, whose lock holder clears it. The listing below therefore shows
  // the stage alone, with no per-stage lock file either.
  write_file(folder() / dead, "{half");
  written["stage_id"] = PREFIXED_ID;
  by_folder.write(written);
  by_folder.write(written);  // a new preview of the same bytes replaces its stage
  EXPECT_EQ(list_dir(folder()), std::vector<std::string>{std::string(PREFIXED_ID) + ".json"});
  EXPECT_TRUE(fs::exists(product() / ".stages.lock"));
  EXPECT_EQ(by_folder.read(PREFIXED_ID).at("source"), Json("Zürich – Konto"));
}

TEST_F(StageStoreTest, AStageMadeAPieceAtATimeIsWrittenWholeOrNotAtAll) {
  const fs::path path = folder() / (std::string(UUID_ID) + ".json");
  // 3 << 20 is 3,145,728 spaces; the three pieces and the three-byte ending make 9,437,187 bytes.
  const std::string piece(3 << 20, ' ');
  const auto pieces = [&](std::string& out, const TextSink& sink) {
    for (int i = 0; i < 3; ++i) {
      out = piece;
      sink(out);
      out.clear();
    }
    // Whatever is left in `out` when the maker returns is written last, without a call to the
    // sink; the comparison below shows it ends the file.
    out = "{}\n";
  };
  per_stage().write_text(UUID_ID, pieces);
  EXPECT_EQ(read_file(path), piece + piece + piece + "{}\n");
  EXPECT_EQ(list_dir(folder()), std::vector<std::string>({"." + std::string(UUID_ID) + ".json.lock",
                                                          std::string(UUID_ID) + ".json"}));

  // A maker that fails after pieces were written leaves the stage as it was
  // and no temporary behind.
  EXPECT_THROW(per_stage().write_text(UUID_ID,
                                      [&](std::string& out, const TextSink& sink) {
                                        // A whole piece is handed over before the throw, so the
                                        // failure comes midway and not before anything was made.
                                        out = piece;
                                        sink(out);
                                        throw InvalidValueError("cannot be written");
                                      }),
               InvalidValueError);
  EXPECT_EQ(read_file(path), piece + piece + piece + "{}\n");
  EXPECT_EQ(list_dir(folder()), std::vector<std::string>({"." + std::string(UUID_ID) + ".json.lock",
                                                          std::string(UUID_ID) + ".json"}));
  // The id is checked before the lock is taken or the maker is called.
  EXPECT_EQ(problem_of([&] { per_stage().write_text("not-an-id", pieces); }), StageProblem::bad_id);
}

}  // namespace
}  // namespace marrowkit::storage
