// The one error mapping: each kind's status and form, the errors of every
// folder answered by their kinds, operating-system failures that name their
// cause, and links where the program keeps its own files.

#include "marrowkit/service/errors.h"

#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/connectors/connector.h"
#include "marrowkit/connectors/sign_in.h"
#include "marrowkit/intelligence/oauth.h"
#include "marrowkit/intelligence/provider.h"
#include "marrowkit/market/coin_prices.h"
#include "marrowkit/market/refresh.h"
#include "marrowkit/phone/inbox.h"
#include "marrowkit/phone/messages.h"
#include "marrowkit/platform/fs.h"
#include "marrowkit/research/importer.h"
#include "marrowkit/research/records.h"
#include "marrowkit/research/store.h"
#include "marrowkit/service/messages.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit::service {
namespace {

// Joins the text without escaping it, so the name passed in must hold nothing JSON would escape.
// The sentence comes from FEATURE_OFF_MESSAGE, so rewording that constant does not break the
// tests, while a changed key or key order does.
std::string feature_off_body(std::string_view feature) {
  return R"({"error":{"code":"feature_off","feature":")" + std::string(feature) + R"(","message":")" +
         std::string(FEATURE_OFF_MESSAGE) + R"("}})";
}

// The same body is expected for an internal error with no words and for exceptions the mapping has
// no answer of their own for. `fields` is present but empty, so it keeps the shape of a field
// error.
const std::string UNEXPECTED_BODY =
    R"({"error":{"message":")" + std::string(UNEXPECTED_FAILURE_MESSAGE) + R"(","fields":{}}})";

// Calls answer_for_kind directly, with no exception involved. For most kinds the form depends on
// whether `fields` was given: without it the sentence goes under `detail`, with it the body is an
// `error` object holding message and fields. The feature_off and internal rows are the exceptions,
// since they answer with an `error` object though no fields were given.
TEST(ErrorMapping, EachKindAnswersItsStatusInItsForm) {
  struct Case {
    ErrorKind kind;
    ErrorWords words;
    int status;
    std::string body;
  };
  // A map that is present but empty is not the same as leaving `fields` out. The two conflict rows
  // show it: the one without fields answers `detail`, the one with `none` answers an `error`
  // object with "fields":{}.
  const FieldMessages none;
  // Rows are ordered by kind, and several kinds appear twice to cover both forms. In the
  // repeated-field row, "a" is given first and third: its first message is dropped and the second
  // stands where it was given, so the body lists "b" before "a".
  const std::vector<Case> cases = {
      {ErrorKind::invalid_input, {.sentence = "Enter a date.", .fields = FieldMessages{{"expiry", "Enter a date."}}}, 422,
       R"({"error":{"message":"Enter a date.","fields":{"expiry":"Enter a date."}}})"},
      {ErrorKind::conflict, {.sentence = "Trade T1 is already closed."}, 409, R"({"detail":"Trade T1 is already closed."})"},
      {ErrorKind::conflict, {.sentence = "The folder is read-only.", .fields = none}, 409,
       R"({"error":{"message":"The folder is read-only.","fields":{}}})"},
      {ErrorKind::not_found, {.sentence = "No such record."}, 404, R"({"detail":"No such record."})"},
      {ErrorKind::not_found, {.sentence = "Gone.", .fields = FieldMessages{{"openrouter", "Gone."}}}, 404,
       R"({"error":{"message":"Gone.","fields":{"openrouter":"Gone."}}})"},
      {ErrorKind::feature_off, {.feature = "market_data"}, 404, feature_off_body("market_data")},
      {ErrorKind::outside_failing, {.sentence = "The service answered 503."}, 502,
       R"({"detail":"The service answered 503."})"},
      {ErrorKind::too_large, {.sentence = "Too big.", .fields = none}, 413, R"({"error":{"message":"Too big.","fields":{}}})"},
      // An internal failure with words of its own is a sentence over no fields; without, the fixed one.
      {ErrorKind::internal, {.sentence = "The disk is full."}, 500, R"({"error":{"message":"The disk is full.","fields":{}}})"},
      {ErrorKind::internal, {}, 500, UNEXPECTED_BODY},
      // A later message for a field replaces the earlier one, in its own place.
      {ErrorKind::invalid_input,
       {.sentence = "S", .fields = FieldMessages{{"a", "first"}, {"b", "b"}, {"a", "second"}}},
       422,
       R"({"error":{"message":"S","fields":{"b":"b","a":"second"}}})"},
  };
  for (const Case& c : cases) {
    // The trace carries the expected body as well as the kind's name, because a kind with two rows
    // could not be told apart by name alone.
    SCOPED_TRACE(std::string(core::error_kind_name(c.kind)) + " " + c.body);
    const Answer answer = answer_for_kind(c.kind, c.words);
    EXPECT_EQ(answer.status, c.status);
    // Ties the answer to status_of as well as to the literal in the table, so the two ways of
    // reaching a status cannot drift apart unnoticed.
    EXPECT_EQ(answer.status, status_of(c.kind));
    // Compared as text, not as parsed JSON, so key order and spacing are part of what is checked.
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.content_type, "application/json");
  }
}

// Every error is answered by its own kind and words, whatever its sentence says.
TEST(ErrorMapping, EachErrorAnswersByItsKindNotItsWords) {
  // The exception is stored as a function that throws it, not as a std::exception value, because
  // copying into the base type would lose the derived type and the kind and field it carries.
  struct Case {
    std::string name;
    std::function<void()> raise;
    int status;
    std::string body;
  };
  // Several sentences are worded to mislead a mapping that reads text. "Key not found." answers
  // 422 because it was raised without the not_found kind, and the runtime_error saying "Version
  // conflict: not found" still gets the fixed 500.
  const std::vector<Case> cases = {
      {"a router's conflict", [] { throw HttpError(ErrorKind::conflict, Json("Trade T1 is already closed.")); }, 409,
       R"({"detail":"Trade T1 is already closed."})"},
      {"a router's conflict by status", [] { throw HttpError(409, Json("Trade T1 is already closed.")); }, 409,
       R"({"detail":"Trade T1 is already closed."})"},
      {"a router's not found", [] { throw HttpError(ErrorKind::not_found, Json("No such issue.")); }, 404,
       R"({"detail":"No such issue."})"},
      {"a switched-off feature", [] { throw FeatureOffError("connectors.alpaca"); }, 404,
       feature_off_body("connectors.alpaca")},
      {"a switched-off connector", [] { throw connectors::ConnectorOff("alpaca"); }, 404,
       feature_off_body("connectors.alpaca")},
      {"switched-off market data", [] { throw market::MarketDataOffError(); }, 404, feature_off_body("market_data")},
      {"a connector without its keys", [] { throw connectors::ConnectorNotConfigured("Save the keys first."); }, 409,
       R"({"detail":"Save the keys first."})"},
      {"a failed fetch", [] { throw connectors::ConnectorError("The service answered 503."); }, 502,
       R"({"detail":"The service answered 503."})"},
      {"coin prices switched off", [] { throw market::CryptoMarketDataOff(); }, 409,
       R"({"detail":")" + std::string(market::CryptoMarketDataOff().what()) + R"("})"},
      {"a pasted sign-in address", [] { throw connectors::SignInAddressError("Paste the whole address."); }, 422,
       R"({"error":{"message":"Paste the whole address.","fields":{"redirected_url":"Paste the whole address."}}})"},
      {"a refused value", [] { throw FinancialValidationError("shares", "Enter a whole number."); }, 422,
       R"({"error":{"message":"Enter a whole number.","fields":{"shares":"Enter a whole number."}}})"},
      {"a credential refusal", [] { throw app::CredentialStoreError("Enter a valid key."); }, 422,
       R"({"error":{"message":"Enter a valid key.","fields":{"credential":"Enter a valid key."}}})"},
      {"an unreadable record", [] { throw UnreadableRecordError("Wheel record AAPL could not be loaded."); }, 409,
       R"({"detail":"Wheel record AAPL could not be loaded."})"},
      {"a capture the inbox does not hold", [] { throw phone::CaptureNotFound(phone::CAPTURE_NOT_FOUND_MESSAGE); }, 404,
       R"({"detail":"No entry from the phone has that id."})"},
      {"a provider failure", [] { throw intelligence::ProviderError("The provider failed."); }, 502,
       R"({"error":{"message":"The provider failed.","fields":{"provider":"The provider failed."}}})"},
      // The connection's sentences: only the kind it was raised with makes a 404.
      {"an unknown connection session",
       [] { throw intelligence::OpenRouterOAuthError("No session.", ErrorKind::not_found); }, 404,
       R"({"error":{"message":"No session.","fields":{"openrouter":"No session."}}})"},
      {"a connection refusal that says not found", [] { throw intelligence::OpenRouterOAuthError("Key not found."); },
       422, R"({"error":{"message":"Key not found.","fields":{"openrouter":"Key not found."}}})"},
      // The research ledger: a conflict, on `version` only for a version raised as such.
      {"a research version conflict",
       [] {
         // The second argument alone puts the sentence under `version`. The next row has "version
         // conflict" in its text but passes no field, so it lands under `record`; both are 409.
         throw research::ResearchLedgerError("Version conflict: expected 1, current 2.",
                                             research::ResearchLedgerError::Field::version);
       },
       409,
       R"({"error":{"message":"Version conflict: expected 1, current 2.","fields":{"version":"Version conflict: expected 1, current 2."}}})"},
      {"a research record named like a version conflict",
       [] { throw research::ResearchLedgerError("Research record version conflict was not found."); }, 409,
       R"({"error":{"message":"Research record version conflict was not found.","fields":{"record":"Research record version conflict was not found."}}})"},
      // The importer: a conflict only when raised as one, on `resolutions` only when raised so.
      {"an import resolution missing",
       [] {
         // Kind and field are chosen separately. With the conflict kind but no field, the next row
         // answers 409 under `source`; with neither, the row after it answers 422 under `source`,
         // though its sentence speaks of a resolution.
         throw research::ResearchImportError("Conflict r-1 requires an explicit resolution.", ErrorKind::conflict,
                                             research::ResearchImportError::Field::resolutions);
       },
       409,
       R"({"error":{"message":"Conflict r-1 requires an explicit resolution.","fields":{"resolutions":"Conflict r-1 requires an explicit resolution."}}})"},
      {"an import source changed", [] { throw research::ResearchImportError("Changed.", ErrorKind::conflict); }, 409,
       R"({"error":{"message":"Changed.","fields":{"source":"Changed."}}})"},
      {"an import refusal that mentions a resolution",
       [] { throw research::ResearchImportError("The explicit resolution file changed after preview."); }, 422,
       R"({"error":{"message":"The explicit resolution file changed after preview.","fields":{"source":"The explicit resolution file changed after preview."}}})"},
      {"a refused research record",
       [] {
         // Each issue is filed under the last part of its path, so {"record", "title"} becomes
         // `title`, and an issue with an empty path goes under `record`. The top message is one
         // fixed sentence, not either issue's own text.
         throw research::RecordRefused(
             {core::SchemaIssue{{"record", "title"}, "Enter a title."}, core::SchemaIssue{{}, "Link a source."}});
       },
       422,
       R"({"error":{"message":"Please correct the highlighted research fields.","fields":{"title":"Enter a title.","record":"Link a source."}}})"},
      {"a schema refusal", [] { throw core::SchemaError({core::SchemaIssue{{"body", "shares"}, "Enter a number."}}); },
       422, R"({"error":{"message":"Please correct the highlighted fields.","fields":{"shares":"Enter a number."}}})"},
      // Faults of the program: the fixed 500, whatever they say.
      {"a plain invalid value", [] { throw InvalidValueError("a plain value error"); }, 500, UNEXPECTED_BODY},
      {"an arithmetic fault", [] { throw ArithmeticError("division by zero"); }, 500, UNEXPECTED_BODY},
      {"any other exception", [] { throw std::runtime_error("Version conflict: not found"); }, 500, UNEXPECTED_BODY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      // Reached only when `raise` returns normally. Without it, a row whose function threw nothing
      // would skip the catch block and pass without checking anything.
      ADD_FAILURE() << "nothing raised";
    } catch (const std::exception& error) {
      // The error is caught by reference to the base class, so its real type is still there for
      // answer_for_error to tell apart, although the parameter says only std::exception.
      const Answer answer = answer_for_error(error);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.body, c.body);
    }
  }
}

// Choosing a status by number works only for numbers that belong to a kind. The others fail in the
// constructor itself with a logic_error, so the wrong number shows up as a programming error and
// never becomes an answer.
TEST(ErrorMapping, ARouterCannotNameAStatusNoKindHas) {
  EXPECT_THROW(HttpError(418, Json("teapot")), std::logic_error);
  EXPECT_THROW(HttpError(400, Json("bad")), std::logic_error);
  EXPECT_EQ(HttpError(502, Json("x")).failure_kind(), ErrorKind::outside_failing);
  // Both not_found and feature_off answer 404, so the way back from number to kind has two
  // candidates. This fixes the choice: a bare 404 means not_found.
  EXPECT_EQ(HttpError(404, Json("x")).failure_kind(), ErrorKind::not_found);
}

// Covers errors that carry an errno value instead of a kind. A full disk or quota stays a 500 but
// gets its own sentence, a folder that cannot be written is a 409, and a code without a sentence
// here, such as EIO, falls back to the fixed one.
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
    // The text given to std::system_error becomes part of what(), so a mapping that copied what()
    // into the answer would put "/x/y" in the body. The last check in the loop looks for exactly
    // that.
    const Answer answer = answer_for_error(std::system_error(c.code, std::generic_category(), "write /x/y"));
    EXPECT_EQ(answer.status, c.status);
    // Parsed before comparing, so the check does not depend on how the message constants are
    // escaped in the body. The message is under `error` for the 409 rows too, not under `detail`.
    const Json body = core::parse_json_or_throw(answer.body);
    EXPECT_EQ(body.at("error").at("message"), Json(c.message));
    EXPECT_EQ(body.at("error").at("fields"), Json(JsonObject{}));
    EXPECT_EQ(answer.body.find("/x/y"), std::string::npos);
  }
  // A folder's failure met by std::filesystem is answered alike.
  const Answer answer = answer_for_error(
      std::filesystem::filesystem_error("create", std::make_error_code(std::errc::read_only_file_system)));
  // filesystem_error derives from std::system_error, and errc::read_only_file_system is the same
  // generic code as EROFS, so the 409 of that row in the table applies here too.
  EXPECT_EQ(answer.status, 409);
}

// Unlike the system errors above, this error's what() is passed on whole, and under `detail`
// instead of an `error` object.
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
  // A row takes roughly 60 bytes, so 120000 of them come to over 7 million bytes, enough to be
  // split into pieces. The accented letter takes more than one byte in UTF-8, and the null, like
  // the ratio added below, brings in further kinds of value.
  for (int i = 0; i < 120000; ++i)
    rows.push_back(JsonObject{{"row_number", i}, {"message", "Ready to import \u00e9"}, {"parsed", nullptr}});
  const Json long_value(JsonObject{{"rows", std::move(rows)}, {"ratio", 1.5}});
  // Both answers are made from the same value, so any difference between them comes from the
  // splitting alone.
  Answer long_answer = Answer::json_in_pieces(long_value);
  const Answer whole = Answer::json(long_value);
  // An answer keeps its text in `body` or in `pieces`, not in both: here the body must be empty,
  // and for the short value below the pieces must be. Code that needs the text whichever way it is
  // kept goes through text().
  EXPECT_TRUE(long_answer.body.empty());
  EXPECT_GT(long_answer.pieces.pieces().size(), 1u);
  EXPECT_EQ(long_answer.text(), whole.body);
  for (const auto& piece : long_answer.pieces.pieces()) EXPECT_FALSE(piece.shared);

  const Json short_value(JsonObject{{"ok", true}});
  const Answer short_answer = Answer::json_in_pieces(short_value, 201);
  // The status passed in must survive on the short path as well, where no pieces are made.
  EXPECT_EQ(short_answer.status, 201);
  EXPECT_TRUE(short_answer.pieces.empty());
  // Only the bodies are compared, since the second answer is made without the 201.
  EXPECT_EQ(short_answer.body, Answer::json(short_value).body);
}

}  // namespace
}  // namespace marrowkit::service
