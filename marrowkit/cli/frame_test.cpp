#include "marrowkit/cli/frame.h"

#include <gtest/gtest.h>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"

namespace marrowkit::cli {
namespace {

TEST(NumberOption, ReadsFiniteNumbersAndRefusesTheRestInTheUsageSentence) {
  EXPECT_EQ(number_option("--account", "50000"), 50000.0);
  EXPECT_EQ(number_option("--vol", "-1.5e-1"), -0.15);
  for (const char* text : {"fifty", "nan", "inf", "", " 1", "1e999", "0x10"}) {
    try {
      number_option("--account", text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const UsageError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("--account: ") + text + " is not a number");
    }
  }
}

TEST(ErrorAnswers, KeepTheirKeyOrderAndFailTheExitStatus) {
  const Outcome conflict = Outcome::conflict("trade T-1 is already closed");
  EXPECT_EQ(command_line_text(conflict.json()), "{\n  \"error\": \"trade T-1 is already closed\"\n}\n");
  EXPECT_EQ(exit_status(conflict), ANSWER_FAILED_STATUS);

  const Json refusal = refusal_answer(FinancialValidationError("qty", "Enter a number above 0."));
  EXPECT_EQ(command_line_text(refusal),
            "{\n  \"error\": \"Enter a number above 0.\",\n  \"field\": \"qty\"\n}\n");

  EXPECT_EQ(exit_status(Outcome(Json(JsonObject{{"shares", 10}}))), 0);
  EXPECT_EQ(exit_status(Outcome(Json(JsonArray{}))), 0);
}

}  // namespace
}  // namespace marrowkit::cli
