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

// A long answer kept in pieces is the same text as the one string, each
// piece of its own; a short one stays one body.
TEST(AnswerText, ALongJsonAnswerInPiecesIsTheSameText) {
  JsonArray rows;
  for (int i = 0; i < 120000; ++i)
    rows.push_back(JsonObject{{"row_number", i}, {"message", "Ready to import \u00e9"}, {"parsed", nullptr}});
  const Json long_value(JsonObject{{"rows", std::move(rows)}, {"ratio", 1.5}});
  Answer long_answer = Answer::json_in_pieces(long_value);
  const Answer whole = Answer::json(long_value);
  EXPECT_TRUE(long_answer.body.empty());
  EXPECT_GT(long_answer.pieces.pieces().size(), 1u);
  EXPECT_EQ(long_answer.text(), whole.body);
  for (const auto& piece : long_answer.pieces.pieces()) EXPECT_FALSE(piece.shared);

  const Json short_value(JsonObject{{"ok", true}});
  const Answer short_answer = Answer::json_in_pieces(short_value, 201);
  EXPECT_EQ(short_answer.status, 201);
  EXPECT_TRUE(short_answer.pieces.empty());
  EXPECT_EQ(short_answer.body, Answer::json(short_value).body);
}

}  // namespace
}  // namespace marrowkit::service
