// The request schemas: strictness at every level, trimming before bounds,
// exact decimals, dates, NaN refused, field locations as the envelope names
// them, and the edge cases of the declared bodies.

#include <set>

#include <gtest/gtest.h>

#include "marrowkit/core/request_json.h"
#include "marrowkit/service/errors.h"
#include "marrowkit/service/request_schemas.h"
#include "marrowkit/service/schema.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {
namespace {

namespace s = schemas;

// Expected values are written as JSON text and compared as parsed values, so spaces and line
// breaks in them do not matter. Malformed expected text throws instead of being compared.
Json parse(std::string_view text) { return parse_json_or_throw(text); }

// The fields map of the 422 the body gets, or an empty object when it passes.
JsonObject refusal(const Schema& schema, std::string_view body) {
  // The validated value is dropped here, since a refusal shows itself as a thrown SchemaError. An
  // empty result therefore means the body passed, which the tests check with "{}" or empty().
  try {
    validate_body(schema, body);
    return {};
  } catch (const SchemaError& error) {
    // The map is keyed by field name, so two issues that end in the same name leave one entry. A
    // body that should show two refusals needs two different names.
    return schema_failure_fields(error.issues());
  }
}

// Returns the validated value, with defaults filled in. ADD_FAILURE records a refusal without
// stopping the test, so after one the caller goes on with an empty object.
JsonObject accepted(const Schema& schema, std::string_view body) {
  try {
    return validate_body(schema, body).value;
  } catch (const SchemaError& error) {
    ADD_FAILURE() << body << " refused: " << write_json(schema_failure_fields(error.issues()), {});
    return {};
  }
}

// Left without its closing brace so that a test can append more fields, each starting with a
// comma. Whoever uses it must add the final "}" as well.
const std::string OPTION = R"({"ticker":"aapl","option_type":"put","strike":100,"premium":1.5,"contracts":1,"expiry":"2027-01-15")";

TEST(RequestSchemas, UndeclaredKeysAreRefusedAtEveryLevel) {
  EXPECT_EQ(refusal(s::OptionPositionRequest, OPTION + R"(,"colour":"red"})"),
            parse(R"({"colour":"This field is not accepted here."})"));
  // A nested key is reported under its own name, "glow", without the "appearance" that holds it.
  EXPECT_EQ(refusal(s::SettingsRequest, R"({"appearance":{"mode":"dark","glow":true}})"),
            parse(R"({"glow":"This field is not accepted here."})"));
  const std::string leg = R"({"option_id":"o1","close_price":0.1,"replacement_strike":105,"replacement_expiry":"2027-02-19","replacement_premium":1,"replacement_contracts":1)";
  // The first leg is closed as it stands and the second gets the extra key, so this refusal also
  // shows that checking goes past the first item of a list.
  EXPECT_EQ(refusal(s::MultiLegRollRequest, R"({"legs":[)" + leg + "}," + leg + R"(,"spare":1}]})"),
            parse(R"({"spare":"This field is not accepted here."})"));
  // Free objects take any keys.
  auto decision = accepted(s::DecisionCompleteRequest, R"({"completion_event_id":"e1","actual_values":{"any":{"deep":[1,2.5]}}})");
  EXPECT_EQ(decision.at("actual_values"), parse(R"({"any":{"deep":[1,2.5]}})"));
}

// OPTION (still open) with another option type in place of "put".
std::string with_option_type(std::string_view type) {
  std::string body = OPTION;
  // 19 is the length of the replaced text: 13 for the quoted key, 1 for the colon and 5 for the
  // quoted "put". If OPTION stops containing that exact text, find returns npos and replace throws
  // std::out_of_range.
  body.replace(body.find(R"("option_type":"put")"), 19, R"("option_type":")" + std::string(type) + "\"");
  return body;
}

TEST(RequestSchemas, TextIsTrimmedBeforeItsBoundsAndChoices) {
  // The text is six characters as sent but two once trimmed, so it falls below the minimum of
  // three. Counting before trimming would let it through.
  EXPECT_EQ(refusal(s::UndoRequest, R"({"reason":"  ab  "})"), parse(R"({"reason":"Use at least 3 characters."})"));
  EXPECT_EQ(accepted(s::UndoRequest, R"({"reason":"  abc  "})").at("reason"), "abc");
  auto option = accepted(s::OptionPositionRequest, with_option_type(" call ") + R"(,"override_reason":"   "})");
  EXPECT_EQ(option.at("option_type"), "call");
  // A blank override reason is kept as empty text, neither refused nor turned into null. The
  // account name further down differs: it has a minimum of one character, so blanks are refused
  // there.
  EXPECT_EQ(option.at("override_reason"), "");
  EXPECT_EQ(option.at("ticker"), "AAPL");
  // This field and the three after it were not sent. They come back with their defaults: a text, a
  // zero, a false, and null for the optional decision_id.
  EXPECT_EQ(option.at("account_id"), "default");
  EXPECT_EQ(option.at("fees"), 0);
  EXPECT_EQ(option.at("confirm_past_expiry"), false);
  EXPECT_TRUE(option.at("decision_id").is_null());
  // Choices are compared with case kept, so "Put" is refused although "put" is accepted.
  EXPECT_EQ(refusal(s::OptionPositionRequest, with_option_type("Put") + "}"),
            parse(R"({"option_type":"Choose one of: call, put."})"));
  EXPECT_EQ(refusal(s::OptionPositionRequest, OPTION + R"(,"account_name":"  "})"),
            parse(R"({"account_name":"Enter at least one character."})"));
  EXPECT_EQ(refusal(s::UndoRequest, R"({"reason":")" + std::string(241, 'x') + R"("})"),
            parse(R"({"reason":"Use 240 characters or fewer."})"));
  // Characters, not bytes.
  std::string accents;
  // In UTF-8 this letter takes two bytes, so the text is 480 bytes long and yet sits exactly on
  // the limit of 240.
  for (int i = 0; i < 240; ++i) accents += "é";
  EXPECT_TRUE(refusal(s::UndoRequest, R"({"reason":")" + accents + R"("})").empty());
}

TEST(RequestSchemas, TickersAreNormalisedOrRefusedOnTheirField) {
  const std::string rest = R"(,"shares":100,"basis":20})";
  EXPECT_EQ(accepted(s::SharePositionRequest, R"({"ticker":"  brk.b ")" + rest).at("ticker"), "BRK.B");
  const std::string message = "Use 1–12 characters: a leading letter followed by letters, numbers, . or -.";
  // Each entry is a JSON value with its own quotes, so the number 7 can stand among the texts.
  // They are a leading digit, 13 letters, a value that is not text, and an empty text; all four
  // get the same sentence.
  for (std::string bad : {R"("1ABC")", R"("ABCDEFGHIJKLM")", R"(7)", R"("")"}) {
    EXPECT_EQ(refusal(s::SharePositionRequest, R"({"ticker":)" + bad + rest), (JsonObject{{"ticker", message}})) << bad;
  }
}

TEST(RequestSchemas, NumbersAndTheirBounds) {
  struct Case {
    std::string body;
    std::string fields;
  };
  // Each case gives the whole expected map, so an extra refusal fails it too, and "{}" means
  // accepted. A risk_pct of 10 passes while 10.0001 does not, which makes that limit inclusive; an
  // account of 0 is refused because its lower bound is exclusive.
  for (const Case& c : std::vector<Case>{
           {R"({"account":0,"entry":10,"stop":9})", R"({"account":"Enter a value greater than zero."})"},
           {R"({"account":1000000000001,"entry":10,"stop":9})", R"({"account":"Enter a value no greater than 1000000000000."})"},
           {R"({"account":1000,"entry":10,"stop":9,"risk_pct":10})", "{}"},
           {R"({"account":1000,"entry":10,"stop":9,"risk_pct":10.0001})", R"({"risk_pct":"Enter a value no greater than 10."})"},
           {R"({"account":NaN,"entry":Infinity,"stop":-Infinity})",
            R"({"account":"NaN and infinity are not valid.","entry":"NaN and infinity are not valid.","stop":"NaN and infinity are not valid."})"},
           {R"({"account":1e999,"entry":10,"stop":9})", R"({"account":"NaN and infinity are not valid."})"},
           {R"({"account":"1000","entry":true,"stop":null})",
            R"({"account":"Enter a number.","entry":"Enter a number.","stop":"Enter a number."})"},
           {R"({"entry":10})", R"({"account":"Enter a value for this field.","stop":"Enter a value for this field."})"},
       }) {
    // 1e999 is too large for a double and is refused like a written Infinity. Quoted "1000" is not
    // converted to a number, and an explicit null gets "Enter a number." where a missing key gets
    // "Enter a value for this field."
    EXPECT_EQ(refusal(s::PositionSizeRequest, c.body), parse(c.fields)) << c.body;
  }
  // -0.2 is the lowest real_return accepted; -0.21 is refused below. The two fields read next were
  // not sent and show their defaults.
  auto fi = accepted(s::FiRequest, R"({"portfolio":0,"monthly_save":0,"annual_spend":40000,"real_return":-0.2})");
  EXPECT_EQ(fi.at("withdrawal_rate"), 0.04);
  EXPECT_EQ(fi.at("horizon"), 30);
  EXPECT_EQ(refusal(s::FiRequest, R"({"portfolio":0,"monthly_save":0,"annual_spend":1,"horizon":2.5})"),
            parse(R"({"horizon":"Enter a whole number."})"));
  // 60.0 has no fractional part and counts as a whole number, unlike the 2.5 refused just above.
  EXPECT_EQ(accepted(s::FiRequest, R"({"portfolio":0,"monthly_save":0,"annual_spend":1,"horizon":60.0})").at("horizon"), 60);
  EXPECT_EQ(refusal(s::FiRequest, R"({"portfolio":0,"monthly_save":0,"annual_spend":1,"real_return":-0.21})"),
            parse(R"({"real_return":"Enter a value of at least -0.2."})"));
}

TEST(RequestSchemas, ListAndMapSizes) {
  std::string ids = "[";
  // Writes "0" to "100", which is 101 items and one over the limit. The comma goes before each
  // item but the first, as JSON allows no trailing comma.
  for (int i = 0; i < 101; ++i) ids += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  ids += "]";
  EXPECT_EQ(refusal(s::WheelEventRequest, R"({"action":"assigned","lot_ids":)" + ids + "}"),
            parse(R"({"lot_ids":"Give no more than 100 items."})"));
  // A list left out becomes an empty list, not null, so code reading lot_ids need not treat its
  // absence apart.
  EXPECT_EQ(accepted(s::WheelEventRequest, R"({"action":"assigned"})").at("lot_ids"), JsonArray{});
  EXPECT_EQ(refusal(s::MultiLegRollRequest, R"({"legs":[]})"), parse(R"({"legs":"Give at least one item."})"));
  EXPECT_EQ(refusal(s::ExposureWhatIfRequest, R"({"mutations":[]})"), parse(R"({"mutations":"Give at least one item."})"));
  std::string accounts = "{";
  // The 51 names a0 to a50 all differ, so the body is refused for its size and not for a repeated
  // key.
  for (int i = 0; i < 51; ++i) accounts += (i ? ",\"a" : "\"a") + std::to_string(i) + "\":\"1\"";
  accounts += "}";
  EXPECT_EQ(refusal(s::AccountSplitRequest, R"({"reason":"split","premium":)" + accounts + "}"),
            parse(R"({"premium":"Give no more than 50 items."})"));
  EXPECT_EQ(refusal(s::AccountSplitRequest, R"({"reason":"split","premium":{}})"),
            parse(R"({"premium":"Give at least one item."})"));
  EXPECT_EQ(refusal(s::ExposureScenarioRequest, R"({"as_of_date":"2026-01-01","curve_steps":1})"),
            parse(R"({"curve_steps":"Enter a value of at least 2."})"));
  EXPECT_EQ(refusal(s::ExposureScenarioRequest, R"({"as_of_date":"2026-01-01","curve_steps":102})"),
            parse(R"({"curve_steps":"Enter a value no greater than 101."})"));
  // Both ends of the range are accepted, while 1 and 102 were refused above.
  for (int steps : {2, 101}) {
    EXPECT_EQ(accepted(s::ExposureScenarioRequest, R"({"as_of_date":"2026-01-01","curve_steps":)" + std::to_string(steps) + "}")
                  .at("curve_steps"),
              steps);
  }
}

TEST(RequestSchemas, DecimalsStayExact) {
  // Amounts come back as decimal text whether sent as a number or as text. The 21 digits of "cash"
  // would not survive a double, and 1e-8 is written out in full without an exponent.
  auto split = accepted(s::AccountSplitRequest,
                        R"({"reason":"split","premium":{"ira":0.1,"cash":"12.3456789012345678901","tiny":1e-8}})");
  EXPECT_EQ(split.at("premium"), parse(R"({"ira":"0.1","cash":"12.3456789012345678901","tiny":"0.00000001"})"));
  // Each bad entry of the map is reported under its own key, so one refusal can name several
  // accounts.
  EXPECT_EQ(refusal(s::AccountSplitRequest, R"({"reason":"split","premium":{"ira":"abc","cash":"NaN","x":true}})"),
            parse(R"({"ira":"Enter a decimal number.","cash":"NaN and infinity are not valid.","x":"Enter a decimal number."})"));
  auto buy = accepted(s::CryptoBuyRequest, R"({"quantity":"0.12345678","price":65000.12345678,"fees":1E-8})");
  EXPECT_EQ(buy.at("quantity"), "0.12345678");
  EXPECT_EQ(buy.at("price"), "65000.12345678");
  EXPECT_EQ(buy.at("fees"), "0.00000001");
  // The default is the text "0", matching the type of a fee that was sent, and not the number 0.
  EXPECT_EQ(accepted(s::CryptoBuyRequest, R"({"quantity":1,"price":2})").at("fees"), "0");
  EXPECT_EQ(refusal(s::CryptoBuyRequest, R"({"quantity":NaN,"price":false})"),
            parse(R"({"quantity":"NaN and infinity are not valid.","price":"Enter a decimal number."})"));
  // A crypto text goes to the ledger as sent (trimmed); the ledger judges it.
  EXPECT_EQ(accepted(s::CryptoSellRequest, R"({"quantity":" abc ","price":"1"})").at("quantity"), "abc");
}

TEST(RequestSchemas, DatesAreRealCalendarDays) {
  EXPECT_TRUE(accepted(s::BookPolicyEvaluationRequest, R"({"mode":"book"})").at("as_of_date").is_null());
  // 2028 is a leap year, so 29 February exists; the same day in 2027 is among the refused values
  // below.
  EXPECT_EQ(accepted(s::BookPolicyEvaluationRequest, R"({"mode":"book","as_of_date":"2028-02-29"})").at("as_of_date"),
            "2028-02-29");
  // The form is as strict as the calendar: a month without its leading zero, a date without dashes
  // and a date with a time are refused like a day that does not exist.
  for (std::string bad : {"2026-13-01", "2027-02-29", "2026-1-01", "20260101", "2026-01-01T00:00:00", "soon"}) {
    EXPECT_EQ(refusal(s::BookPolicyEvaluationRequest, R"({"mode":"book","as_of_date":")" + bad + R"("})"),
              parse(R"({"as_of_date":"Use a real calendar date written as YYYY-MM-DD."})"))
        << bad;
  }
}

TEST(RequestSchemas, FieldLocationsAsTheEnvelopeNamesThem) {
  const std::string leg = R"({"option_id":"o1","close_price":0.1,"replacement_strike":-1,"replacement_expiry":"2027-02-19","replacement_premium":1,"replacement_contracts":1})";
  // The last part of a location names the field, so the leg's index does not appear. In the next
  // case the item itself is wrong, its index is the last part, and the name becomes "0".
  EXPECT_EQ(refusal(s::MultiLegRollRequest, R"({"legs":[)" + leg + "]}"),
            parse(R"({"replacement_strike":"Enter a value greater than zero."})"));
  EXPECT_EQ(refusal(s::MultiLegRollRequest, R"({"legs":[1]})"), parse(R"({"0":"Send an object here."})"));
  // A fault in the body as a whole has no field to name and goes under "request". Valid JSON that
  // is not an object gets a different sentence from text that does not parse.
  EXPECT_EQ(refusal(s::UndoRequest, "[1,2]"), parse(R"({"request":"Send a JSON object in the request body."})"));
  EXPECT_EQ(refusal(s::UndoRequest, "{nope"), parse(R"({"request":"Send the request body as valid JSON."})"));
  // The three bytes before the braces are a UTF-8 byte order mark. It is not skipped, so the body
  // counts as invalid JSON.
  EXPECT_EQ(refusal(s::UndoRequest, "\xEF\xBB\xBF{}"), parse(R"({"request":"Send the request body as valid JSON."})"));
  // Locations drop "body", "path" and "query" wherever they stand; the later issue wins.
  std::vector<SchemaIssue> issues = {
      {{std::string("body"), std::string("legs"), std::size_t{0}, std::string("strike")}, "first"},
      {{std::string("body")}, "whole body"},
      {{std::string("query"), std::string("status")}, "Value error, Choose open or closed."},
      {{std::string("body"), std::string("path")}, "a field named path"},
      {{std::string("body"), std::string("scenario"), std::string("query")}, "a nested query"},
      {{std::string("body"), std::string("legs"), std::size_t{1}, std::string("strike")}, "second"},
      {{std::string("header"), std::string("Idempotency-Key")}, ""},
  };
  // {"body"} and {"body","path"} both lose all their parts, so both land on "request" and the
  // later message stays. "strike" likewise ends as "second". The prefix "Value error, " is cut
  // off, and an empty message becomes "Invalid value."
  EXPECT_EQ(schema_failure_fields(issues), parse(R"({"request":"a field named path","status":"Choose open or closed.",
      "scenario":"a nested query","strike":"second","Idempotency-Key":"Invalid value."})"));
}

// Which of two values of one key the client meant cannot be told: the body
// is refused on that key, whose name the sentence gives, wherever it stands.
TEST(RequestSchemas, ARepeatedKeyIsRefusedOnThatKey) {
  // The first value alone would be too short and the last alone would pass. The answer is neither,
  // so the repeat is settled before the field's own rules and no value is picked.
  EXPECT_EQ(refusal(s::UndoRequest, R"({"reason":"x","reason":"the later one"})"),
            parse(R"({"reason":"reason appears more than once in this request; send it once."})"));
  EXPECT_EQ(refusal(s::UndoRequest, R"({"reason":"x","reason":"x"})").size(), 1u) << "even with equal values";
  // Nested in an object of a list: located down to the key.
  std::optional<RepeatedKey> repeated;
  // On a repeat the parse returns nothing and fills in the third argument. The location is the
  // path of the object that holds the key, here legs and index 1, and the key itself is kept
  // apart.
  EXPECT_FALSE(parse_request_json(R"({"legs":[{"strike":1},{"strike":1,"strike":2}]})", nullptr, &repeated));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->key, "strike");
  const std::vector<std::variant<std::string, std::size_t>> where{std::string("legs"), std::size_t{1}};
  EXPECT_EQ(repeated->location, where);
  // Large objects take the same rule through their index.
  std::string many = "{";
  // Writes k0 to k39 and leaves a trailing comma, so each test below can append one last member: a
  // new key makes 41, while k3 is a repeat.
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto big = parse_request_json(many + R"("k40":"last"})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->members.size(), 41u);
  // Cleared so that the finding from the nested case cannot satisfy the next assertion.
  repeated.reset();
  EXPECT_FALSE(parse_request_json(many + R"("k3":"last"})", nullptr, &repeated));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->key, "k3");
  // An empty location means the repeat stands in the outermost object.
  EXPECT_TRUE(repeated->location.empty());
  // The same key in two different objects is no repeat.
  EXPECT_TRUE(parse_request_json(R"({"a":{"k":1},"b":{"k":2},"k":3})"));
}

TEST(RequestSchemas, FreeObjectsStillRefuseNonFiniteNumbers) {
  // The bad number is the second item of the list under "x", so it is reported as index "1".
  EXPECT_EQ(refusal(s::DecisionCompleteRequest, R"({"completion_event_id":"e","actual_values":{"x":[1,NaN]}})"),
            parse(R"({"1":"NaN and infinity are not valid."})"));
  EXPECT_EQ(refusal(s::OperatingPolicyRequest, R"({"maximum_new_option_dte":45,"minimum_annualized_premium_return":0.1,
      "max_assignment_obligation_per_ticker":10000,"allow_calls_below_raw_basis":false,
      "allow_calls_below_premium_adjusted_basis":false,"minimum_acceptable_called_away_return":0,
      "preferred_review_window_days":7,"rules":[{"id":"r","limit":Infinity}]})"),
            parse(R"({"limit":"NaN and infinity are not valid."})"));
}

TEST(RequestSchemas, SettingsKeepWhatWasSent) {
  ValidatedBody body = validate_body(s::SettingsRequest, R"({"currency":" EUR ","appearance":{"mode":"paper"},"features":{"crypto":true}})");
  // "sent" holds the keys the client gave, already trimmed, while "value" also holds the declared
  // fields left out, as null. Comparing the two tells an absent setting from one that was given.
  EXPECT_EQ(body.sent, parse(R"({"currency":"EUR","appearance":{"mode":"paper"},"features":{"crypto":true}})"));
  EXPECT_TRUE(body.value.at("market_data_enabled").is_null());
  EXPECT_TRUE(body.value.at("appearance").at("accent").is_null());
  // Faults at different depths are gathered in one answer instead of stopping at the first.
  // Lower-case "usd" is not a listed choice, 366 is one over the limit, and "yes" is not taken for
  // true.
  EXPECT_EQ(refusal(s::SettingsRequest, R"({"currency":"usd","notifications":{"expiry_days_ahead":366},"connector_switches":{"alpaca":"yes"}})"),
            parse(R"({"currency":"Choose one of: USD, EUR, GBP, CAD, AUD, CHF, CZK.",
                      "expiry_days_ahead":"Enter a value no greater than 365.","alpaca":"Choose true or false."})"));
  EXPECT_EQ(refusal(s::NotificationAgentRequest, "{}"), parse(R"({"action":"Enter a value for this field."})"));
}

TEST(RequestSchemas, CryptoAndCredentialBodies) {
  EXPECT_EQ(refusal(s::CryptoUndoRequest, R"({"reason":"no"})"), parse(R"({"reason":"Use at least 3 characters."})"));
  EXPECT_EQ(accepted(s::CryptoFeeRequest, R"({"quantity":"0.001","reason":""})").at("reason"), "");
  // The length is counted after trimming: eight characters are enough here, and the seven below
  // are not.
  EXPECT_EQ(accepted(s::ProviderCredentialRequest, R"({"credential":"  12345678  "})").at("credential"), "12345678");
  EXPECT_EQ(refusal(s::ProviderCredentialRequest, R"({"credential":"1234567"})"),
            parse(R"({"credential":"Use at least 8 characters."})"));
  std::string lots = "[";
  for (int i = 0; i < 501; ++i) lots += (i ? ",\"l" : "\"l") + std::to_string(i) + "\"";
  lots += "]";
  EXPECT_EQ(refusal(s::CryptoTransferOutRequest, R"({"quantity":1,"lot_ids":)" + lots + "}"),
            parse(R"({"lot_ids":"Give no more than 500 items."})"));
}

TEST(RequestSchemas, TradeEditExtendsTheTradeAndEveryBodyHasADistinctName) {
  const std::string trade = R"({"ticker":"msft","strategy":"swing","side":"long_stock","instrument":"stock","quantity":10,"open_price":300)";
  // The trade fields alone are not enough, as an edit also needs a reason. With one added, the
  // next body passes.
  EXPECT_EQ(refusal(s::TradeEditRequest, trade + "}"), parse(R"({"reason":"Enter a value for this field."})"));
  auto edit = accepted(s::TradeEditRequest, trade + R"(,"reason":"fix the price","close_price":310})");
  EXPECT_EQ(edit.at("notes"), "");
  EXPECT_EQ(edit.at("close_price"), 310.0);
  std::set<std::string> names;
  // insert reports false for a name already in the set, so a duplicate fails here and is named.
  // The count below must be changed whenever a schema is added to or removed from s::all().
  for (const Schema* schema : s::all()) EXPECT_TRUE(names.insert(schema->name()).second) << schema->name();
  EXPECT_EQ(names.size(), 55u);
}

TEST(RequestSchemas, ARefreshCarriesAWholeAnalysisRequestAndAConfirmationAFreeDraft) {
  const std::string request = R"({"tickers":["aapl"],"analysis_provider":"ollama","model":"llama3")";
  // The nested request goes through its own field rules, so its tickers are normalised too: "aapl"
  // comes back as "AAPL". The "}}" closes both objects, as the fragment was left open.
  EXPECT_EQ(accepted(s::IntelligenceRefreshRequest(), R"({"brief_id":" b-1 ","request":)" + request + "}}")
                .at("request").at("tickers"),
            parse(R"(["AAPL"])"));
  // This rule depends on two fields together, so the refusal is placed on the nested object,
  // "request", and not on either field.
  EXPECT_EQ(refusal(s::IntelligenceRefreshRequest(),
                    R"({"brief_id":"b-1","request":)" + request + R"(,"public_web_enabled":true}})"),
            parse(R"({"request":"Choose a web retrieval provider before enabling web research."})"));
  // The blank brief_id is the one fault: a one-letter refresh_id and an empty draft are accepted.
  EXPECT_EQ(refusal(s::IntelligenceRefreshAcceptRequest, R"({"brief_id":"  ","refresh_id":"r","draft":{}})").size(), 1u);
  EXPECT_EQ(accepted(s::IntelligenceConfirmRequest, R"({"draft":{"anything":1}})").at("draft").at("anything"), 1);
  EXPECT_EQ(refusal(s::IntelligenceConfirmRequest, R"({"draft":[]})").size(), 1u);
}

TEST(RequestSchemas, QueryParametersAreValidatedLikeFields) {
  std::vector<SchemaIssue> issues;
  // Query values arrive as text and are converted to the declared type, so "true" becomes true and
  // "7" becomes 7. A JSON body gets no such conversion: there the text "1000" is refused as a
  // number.
  JsonObject params = validate_query({choice("status", {"open", "closed"}).opt(), boolean("include_archived").def(false),
                                      integer("limit").between(1, 100).def(20)},
                                     {{"status", "open"}, {"include_archived", "true"}, {"limit", "7"}}, issues);
  EXPECT_TRUE(issues.empty());
  EXPECT_EQ(params, parse(R"({"status":"open","include_archived":true,"limit":7})"));
  // Issues are added to the vector the caller passes and earlier ones stay, so the two failing
  // calls are checked together at the end.
  validate_query({choice("status", {"open", "closed"})}, {}, issues);
  validate_query({integer("limit").between(1, 100)}, {{"limit", "many"}}, issues);
  EXPECT_EQ(schema_failure_fields(issues), parse(R"({"status":"Enter a value for this field.","limit":"Enter a whole number."})"));
}

}  // namespace
}  // namespace marrowkit::service
