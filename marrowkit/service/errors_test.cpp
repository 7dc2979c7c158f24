// The one error mapping: operating-system failures that name their cause,
// and links where the program keeps its own files.

#include "marrowkit/service/errors.h"

#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

#include "marrowkit/platform/fs.h"
#include "marrowkit/service/messages.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit::service {
namespace {

TEST(ErrorMapping, AFailureThatNamesItsCauseAnswersItsSentence) {
  struct Case {
    int code;
    int status;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {ENOSPC, 500, storage::DISK_FULL_MESSAGE},
      {EDQUOT, 500, storage::DISK_FULL_MESSAGE},
      {EROFS, 409, storage::READ_ONLY_FOLDER_MESSAGE},
      {EACCES, 409, storage::UNWRITABLE_FOLDER_MESSAGE},
      {EPERM, 409, storage::UNWRITABLE_FOLDER_MESSAGE},
      {EIO, 500, UNEXPECTED_FAILURE_MESSAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const Answer answer = answer_for_error(std::system_error(c.code, std::generic_category(), "write /x/y"));
    EXPECT_EQ(answer.status, c.status);
    const Json body = core::parse_json_or_throw(answer.body);
    EXPECT_EQ(body.at("error").at("message"), Json(c.message));
    EXPECT_EQ(body.at("error").at("fields"), Json(JsonObject{}));
    EXPECT_EQ(answer.body.find("/x/y"), std::string::npos);
  }
  // A folder's failure met by std::filesystem is answered alike.
  const Answer answer = answer_for_error(
      std::filesystem::filesystem_error("create", std::make_error_code(std::errc::read_only_file_system)));
  EXPECT_EQ(answer.status, 409);
}

TEST(ErrorMapping, ALinkedEntryIsAConflictThatNamesTheLink) {
  const platform::LinkedEntryError error("/records/.wheel_AAPL.json.lock");
  const Answer answer = answer_for_error(error);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(core::parse_json_or_throw(answer.body).at("detail"), Json(error.what()));
}

}  // namespace
}  // namespace marrowkit::service
