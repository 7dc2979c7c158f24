/*
 * Checks the import stages through their public functions, against real files in a sandbox. The
 * tests write stages with `write_stage`, or put damaged text straight into the staging folder, and
 * then look at what reading, expiry or the sweep makes of them. Expiry and sweep are handed fixed
 * moments as `now`, so their results do not depend on the day of the run.
 */
#include "marrowkit/imports/stage.h"

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/storage/primitives.h"
#include "tests/support/test_support.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; }

namespace marrowkit::imports {
namespace {

using testing::list_dir;
using testing::read_file;
using testing::write_file;

// Dereferences the parsed value directly, so the text must be a readable timestamp.
SysTime at(std::string_view timestamp) { return *parse_timestamp(timestamp); }

class StageStore : public testing::SandboxTest {
 protected:
  // `created_at` may be any text, so that a test can also build a stage with an unreadable date.
  // Without an id, each call makes a new one.
  JsonObject stage(std::string_view created_at, std::string id = new_uuid()) {
    JsonObject out{{"schema_version", IMPORT_SCHEMA_VERSION}, {"stage_id", id}, {"created_at", created_at},
                   {"mode", "transaction_history"}, {"rows", JsonArray{}}};
    return out;
  }
  // An empty result means the call was not refused. Only FinancialValidationError is caught;
  // another exception passes through and fails the test.
  std::string refusal(const std::function<void()>& call) {
    try {
      call();
    } catch (const FinancialValidationError& error) {
      return error.field() + ": " + error.message();
    }
    return "";
  }
};

TEST_F(StageStore, OnlyCanonicalIdsAreFound) {
  const std::string id = new_uuid();
  write_stage(stage("2026-01-05T10:00:00+00:00", id), env());
  EXPECT_EQ(read_stage(id, env()).at("stage_id"), Json(id));

  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = id;
  std::erase(bare, '-');
  // The bare form is 32 hex digits without hyphens, and the "../" form would lead out of the
  // staging folder if it were ever joined to a path.
  for (const std::string& other : {upper, bare, "{" + id + "}", std::string("../") + id, std::string()}) {
    EXPECT_EQ(refusal([&] { read_stage(other, env()); }), "stage_id: Import preview was not found.") << other;
  }
  EXPECT_EQ(refusal([&] { read_stage(new_uuid(), env()); }), "stage_id: Import preview was not found.") << "missing";
}

TEST_F(StageStore, UnreadableOrOtherVersionIsNotFound) {
  const std::string damaged = new_uuid();
  write_file(staging_dir(env()) / (damaged + ".json"), "{not json");
  EXPECT_EQ(refusal([&] { read_stage(damaged, env()); }), "stage_id: Import preview was not found.");

  const std::string newer = new_uuid();
  JsonObject future = stage("2026-01-05T10:00:00+00:00", newer);
  // Writing accepts the version as given; it is the read that refuses 2 where
  // IMPORT_SCHEMA_VERSION is 1.
  future["schema_version"] = 2;
  write_stage(future, env());
  EXPECT_EQ(refusal([&] { read_stage(newer, env()); }), "stage_id: Import preview was not found.");

  const std::string empty = new_uuid();
  write_file(staging_dir(env()) / (empty + ".json"), "");
  EXPECT_EQ(refusal([&] { read_stage(empty, env()); }), "stage_id: Import preview was not found.");
}

TEST_F(StageStore, ExpiresAfterExactlyTwentyFourHours) {
  const Json created = stage("2026-01-05T10:00:00+00:00");
  EXPECT_FALSE(stage_expired(created, at("2026-01-06T10:00:00+00:00"), env())) << "exactly 24 h still counts";
  // One microsecond past 24 hours is enough, so the age must not be rounded to seconds.
  EXPECT_TRUE(stage_expired(created, at("2026-01-06T10:00:00.000001+00:00"), env()));
  EXPECT_FALSE(stage_expired(stage("2026-01-05T10:00:00"), at("2026-01-06T10:00:00Z"), env())) << "no zone reads as UTC";
  EXPECT_TRUE(stage_expired(stage("2026-01-05T10:00:00"), at("2026-01-06T10:00:01Z"), env()));
  // 12:00 at +02:00 is 10:00 UTC, exactly 24 hours before `now`. In the next case 12:00 at -02:00
  // is 14:00 UTC, which puts `now` one second past the limit.
  EXPECT_FALSE(stage_expired(stage("2026-01-05T12:00:00+02:00"), at("2026-01-06T10:00:00Z"), env()));
  EXPECT_TRUE(stage_expired(stage("2026-01-05T12:00:00-02:00"), at("2026-01-06T14:00:01Z"), env()));
  EXPECT_TRUE(stage_expired(stage("yesterday"), at("2026-01-06T10:00:00Z"), env()));
  JsonObject without = stage("x");
  without.erase("created_at");
  EXPECT_TRUE(stage_expired(without, at("2026-01-06T10:00:00Z"), env()));
}

TEST_F(StageStore, SweepDeletesOnlyExpiredAndUnreadableStages) {
  // At the moment of the sweep `fresh` is 2 hours old and `old` is 50 hours old, one on each side
  // of the 24-hour limit; `broken` holds JSON that ends too early.
  const std::string fresh = new_uuid(), old = new_uuid(), broken = new_uuid();
  write_stage(stage("2026-01-05T10:00:00+00:00", fresh), env());
  write_stage(stage("2026-01-03T10:00:00+00:00", old), env());
  write_file(staging_dir(env()) / (broken + ".json"), "[1,");
  // Everything else in the folder belongs to someone else: lock files, the
  // atomic writer's temporaries, a stage written under an id we never use.
  const std::string lock = "." + old + ".json.lock";
  const std::string temporary = "." + fresh + ".json.a1b2c3.tmp";
  // A temporary the atomic writer left when its process died: the sweep
  // holds the stage's lock, so it knows, and clears it.
  const std::string orphan = "." + old + ".json.0a1b2c3d4e5f.tmp";
  write_file(staging_dir(env()) / orphan, "{half");
  const std::string upper = "ABCDEF00-0000-4000-8000-000000000000.json";
  write_file(staging_dir(env()) / temporary, "{half");
  // Its date would make this stage long expired if it were read, so its survival shows that the
  // name is judged before the content. The broken JSON in notes.json serves the same end.
  write_file(staging_dir(env()) / upper, "{\"created_at\": \"2000-01-01T00:00:00Z\"}");
  write_file(staging_dir(env()) / "notes.json", "{");

  sweep_stages(at("2026-01-05T12:00:00+00:00"), env());

  const std::vector<std::string> left = list_dir(staging_dir(env()));
  auto present = [&](const std::string& name) { return std::find(left.begin(), left.end(), name) != left.end(); };
  EXPECT_TRUE(present(fresh + ".json"));
  EXPECT_FALSE(present(old + ".json"));
  EXPECT_FALSE(present(broken + ".json"));
  // The lock file stays although the stage it guarded is deleted.
  EXPECT_TRUE(present(lock));
  EXPECT_FALSE(present(orphan));
  EXPECT_TRUE(present(temporary));
  // Comparing the content as well shows that the file was not rewritten under the same name.
  EXPECT_EQ(read_file(staging_dir(env()) / temporary), "{half");
  EXPECT_TRUE(present(upper));
  EXPECT_TRUE(present("notes.json"));
}

}  // namespace
}  // namespace marrowkit::imports
