/*
 * Keeps a JSON store of option marks, keyed by ticker and option id, under the product directory.
 * An upsert checks its input against the wheel status and the number, note and timestamp rules,
 * then rewrites the list inside with_store; a delete rewrites it only when something matched.
 * Reading, writing and deleting share one store policy and one shape check, so a damaged mark list
 * gets the same refusal from each. Numbers are stored as decimal text, and ManualMarkView turns a
 * stored mark back into typed values. Refusals are thrown as FinancialValidationError carrying a
 * field and a message.
 */
#include "marrowkit/wheel/marks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "marrowkit/core/json_fields.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/app/environment.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/versioned_store.h"
#include "marrowkit/wheel/status.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/core/text.h"

namespace marrowkit { using namespace core; using namespace platform; using namespace storage; using namespace app; }

namespace marrowkit::wheel {

namespace {

// Being noreturn, it lets callers such as number_text and require_open_leg end on a refusal
// without a return value.
[[noreturn]] void refuse(std::string_view field, std::string_view message) {
  throw FinancialValidationError(std::string(field), std::string(message));
}

[[noreturn]] void malformed() { refuse(MANUAL_MARKS_FIELD, MANUAL_MARKS_MALFORMED_MESSAGE); }

// The text of a member, or "" when it is missing or not text (for matching
// and ordering only).
JsonObject empty_store() {
  JsonObject store;
  store["schema_version"] = MANUAL_MARK_SCHEMA_VERSION;
  // Must be a list, even when empty: marks_of refuses a store whose marks member is missing or of
  // another kind.
  store["marks"] = JsonArray();
  return store;
}

// A missing file is the empty store; a damaged one is isolated and reads as
// empty; another version is refused and the file stays.
const StorePolicy& marks_policy() {
  // Built once on first use and kept for the life of the program, so the returned reference stays
  // valid.
  static const StorePolicy policy{
      .version = MANUAL_MARK_SCHEMA_VERSION,
      .make_default = empty_store,
      .other_version = OtherVersion::refuse,
      .refuse = [](std::string_view) { refuse(MANUAL_MARKS_FIELD, MANUAL_MARKS_UNSUPPORTED_MESSAGE); }};
  return policy;
}

// The marks of a loaded store; a `marks` that is not a list of objects is
// refused (the file stays).
JsonArray& marks_of(JsonObject& store) {
  Json* marks = store.if_contains("marks");
  if (marks == nullptr || !marks->is_array()) malformed();
  // Every entry is checked before the list is handed out, because is_mark_of and the sort in
  // upsert_manual_mark call get_object without looking at the kind.
  for (const Json& mark : marks->get_array()) {
    if (!mark.is_object()) malformed();
  }
  return marks->get_array();
}

// The store as it is written: the version and the marks, nothing else.
void replace_marks(JsonObject& store, JsonArray marks) {
  // The new object is complete before it replaces the old one, which drops any other top-level
  // member. References into the old list, such as the one marks_of returned, must not be used
  // afterwards.
  JsonObject written;
  written["schema_version"] = MANUAL_MARK_SCHEMA_VERSION;
  written["marks"] = std::move(marks);
  store = std::move(written);
}

// The mark must already be known to be an object. A missing key reads as empty text, so such an
// entry can match only an empty argument. The comparison is exact, so callers pass a normalized
// ticker and a trimmed id.
bool is_mark_of(const Json& mark, std::string_view ticker, std::string_view option_id) {
  const JsonObject& object = mark.get_object();
  return text_view_or_empty(object, "ticker") == ticker && text_view_or_empty(object, "option_id") == option_id;
}

// A finite decimal from a JSON number or its text; nothing otherwise.
std::optional<Decimal> decimal_of(const Json& value) {
  Decimal out;
  switch (value.kind()) {
    case boost::json::kind::int64:
      return Decimal(static_cast<long long>(value.get_int64()));
    case boost::json::kind::uint64:
      return Decimal(static_cast<unsigned long long>(value.get_uint64()));
    case boost::json::kind::double_:
      // Infinity and NaN have no decimal form, so they are turned away before the conversion.
      if (!std::isfinite(value.get_double())) return std::nullopt;
      return Decimal::from_double(value.get_double());
    case boost::json::kind::string:
      if (Decimal::try_parse(value.get_string(), out) != Decimal::ParseStatus::ok) {
        return std::nullopt;
      }
      return out;
    // Null, booleans, lists and objects are not numbers; callers that allow null test for it
    // first.
    default:
      return std::nullopt;
  }
}

// The stored text of a non-negative finite number at `places`.
std::string number_text(const Json& value, std::string_view field, int places) {
  std::optional<Decimal> number = decimal_of(value);
  // Zero passes. The sign is tested before the places are applied, so -0.00001 is refused even
  // where 4 places would not show it.
  if (!number || number->sign() < 0) refuse(field, MARK_VALUE_MESSAGE);
  try {
    return decimal_text(*number, places);
  } catch (const ArithmeticError&) {
    // More digits than a decimal holds once written at its places.
    refuse(field, MARK_VALUE_TOO_LARGE_MESSAGE);
  }
}

bool is_blank_text(const Json& value) {
  return value.is_string() && trim(value.get_string()).empty();
}

// The open-leg check: the ticker's wheel status must answer, and list a leg
// with that id among its open options.
void require_open_leg(const std::string& ticker, const std::string& option_id, const platform::Env& env) {
  const Outcome outcome = status(std::string_view(ticker), env);
  // A conflict outcome is treated like an answer that is not an object: both mean there is no
  // position to mark, and the refusal names the ticker rather than the option.
  const JsonObject* object = outcome.is_conflict() ? nullptr : outcome.answer().if_object();
  if (object == nullptr) refuse("ticker", open_position_not_found_message(ticker));
  if (const Json* legs = object->if_contains("open_options"); legs && legs->is_array()) {
    for (const Json& leg : legs->get_array()) {
      const JsonObject* fields = leg.if_object();
      // A leg without a text id reads as "", so option_id must not be empty here;
      // upsert_manual_mark refuses a blank one beforehand.
      if (fields != nullptr && text_view_or_empty(*fields, "id") == option_id) return;
    }
  }
  refuse("option_id", NOT_AN_OPEN_LEG_MESSAGE);
}

// Typed field reading of ManualMarkView.
struct RaiseMalformedMarks {
  [[noreturn]] void operator()(std::string_view, std::string_view) const { malformed(); }
};
constexpr FieldReader<RaiseMalformedMarks> mark_fields{};

const Json& member(const JsonObject& mark, std::string_view key) { return mark_fields.required_field(mark, key); }

std::string text_member(const JsonObject& mark, std::string_view key) { return mark_fields.text_field(mark, key); }

// Accepts a JSON number or its text, as decimal_of does. Unlike number_text it does not test the
// sign.
Decimal decimal_member(const Json& value) {
  std::optional<Decimal> number = decimal_of(value);
  if (!number) malformed();
  return *number;
}

// A missing or null fee gives a default Decimal, while a value that is present but not a number is
// still refused.
Decimal fee_member(const JsonObject& mark, std::string_view key) {
  const Json* value = mark.if_contains(key);
  if (value == nullptr || value->is_null()) return Decimal();
  return decimal_member(*value);
}

}  // namespace

std::string open_position_not_found_message(std::string_view ticker) {
  return "Open position " + std::string(ticker) + " was not found.";
}

std::filesystem::path manual_marks_path(const platform::Env& env) { return product_dir(env) / MANUAL_MARKS_FILE_NAME; }

Json read_manual_marks(const platform::Env& env) {
  JsonObject store = read_store(manual_marks_path(env), marks_policy(), env).document;
  JsonObject answer;
  answer["schema_version"] = MANUAL_MARK_SCHEMA_VERSION;
  // The list is moved out of the local store, which is not used again. The answer is built afresh,
  // so other top-level members of the file are not passed on.
  answer["marks"] = std::move(marks_of(store));
  return answer;
}

// Every check on the input runs before with_store is entered, so a refused mark never reaches the
// stored list. Returns the mark as it was stored, with normalized texts and its provenance.
Json upsert_manual_mark(std::string_view ticker_input, std::string_view option_id_input,
                        const ManualMarkInput& input, const platform::Env& env) {
  const std::string ticker = normalize_ticker(ticker_input);
  const std::string option_id = trim(option_id_input);
  if (option_id.empty()) refuse("option_id", CHOOSE_OPEN_LEG_MESSAGE);
  require_open_leg(ticker, option_id, env);

  const std::string marked_at = trim(input.marked_at);
  // local_day is called only to test that the text can be read as a time; its result is dropped
  // and the trimmed text is stored as entered. The first handler passes validation refusals
  // through unchanged, and the second turns a parsing failure into a refusal of marked_at.
  try {
    if (marked_at.empty()) refuse("marked_at", MARK_TIMESTAMP_MESSAGE);
    (void)local_day(std::string_view(marked_at));
  } catch (const FinancialValidationError&) {
    throw;
  } catch (const InvalidValueError&) {
    refuse("marked_at", MARK_TIMESTAMP_MESSAGE);
  }

  // The encoding is checked before code_points counts the text. The limit applies to code points
  // after trimming, so outer spaces do not count and a two-byte letter counts once.
  if (!is_valid_utf8(input.note)) refuse("note", MARK_NOTE_TEXT_MESSAGE);
  const std::string note = trim(input.note);
  if (code_points(note) > MANUAL_MARK_NOTE_LIMIT) refuse("note", MARK_NOTE_TOO_LONG_MESSAGE);

  const std::string underlying_price = number_text(input.underlying_price, "underlying_price", 4);
  const std::string option_mark = number_text(input.option_mark, "option_mark", 4);
  Json implied_volatility = nullptr;
  // Volatility is optional: null or blank text is stored as null, while a given zero goes through
  // number_text and stays a number.
  if (!input.implied_volatility.is_null() && !is_blank_text(input.implied_volatility)) {
    implied_volatility = number_text(input.implied_volatility, "implied_volatility", 6);
  }
  // Only null stands for no fee and becomes "0". Blank text gets no such treatment, unlike the
  // volatility above, and goes to number_text.
  auto fee_text = [](const Json& value, std::string_view field) {
    return value.is_null() ? std::string("0") : number_text(value, field, 4);
  };
  const std::string close_fees = fee_text(input.estimated_close_fees, "estimated_close_fees");
  const std::string assignment_fees = fee_text(input.estimated_assignment_fees, "estimated_assignment_fees");
  const std::string sale_fees = fee_text(input.estimated_sale_fees, "estimated_sale_fees");

  JsonObject provenance;
  provenance["source"] = MANUAL_MARK_SOURCE;
  provenance["provider"] = nullptr;
  provenance["network_used"] = false;
  provenance["definition"] = MANUAL_MARK_DEFINITION;

  JsonObject mark;
  mark["ticker"] = ticker;
  mark["option_id"] = option_id;
  mark["underlying_price"] = underlying_price;
  mark["option_mark"] = option_mark;
  mark["implied_volatility"] = std::move(implied_volatility);
  mark["marked_at"] = marked_at;
  mark["estimated_close_fees"] = close_fees;
  mark["estimated_assignment_fees"] = assignment_fees;
  mark["estimated_sale_fees"] = sale_fees;
  mark["note"] = note;
  // Takes the time from the environment's clock, which must be set because the pointer is
  // dereferenced here.
  mark["updated_at"] = utc_now(*env.clock);
  mark["provenance"] = std::move(provenance);

  with_store(manual_marks_path(env), marks_policy(), [&](JsonObject& store) {
    JsonArray& marks = marks_of(store);
    JsonArray kept;
    kept.reserve(marks.size() + 1);
    for (Json& existing : marks) {
      // Drops every entry with this key, including duplicates, so exactly one remains once the new
      // mark is added.
      if (!is_mark_of(existing, ticker, option_id)) kept.push_back(std::move(existing));
    }
    // Copied, not moved, because the mark is returned after the store is written.
    kept.push_back(mark);
    // Orders by ticker, then option id, both compared as text. Adding ABC/10 to ABC/2 and XYZ/1
    // gives ABC/10, ABC/2, XYZ/1, since "10" sorts before "2".
    std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
      const JsonObject& x = a.get_object();
      const JsonObject& y = b.get_object();
      const auto left = std::make_pair(text_view_or_empty(x, "ticker"), text_view_or_empty(x, "option_id"));
      const auto right = std::make_pair(text_view_or_empty(y, "ticker"), text_view_or_empty(y, "option_id"));
      return left < right;
    });
    replace_marks(store, std::move(kept));
  }, env);
  return mark;
}

// Returns whether a mark was removed. There is no open-leg check, so a mark can still be deleted
// after its leg has closed.
bool delete_manual_mark(std::string_view ticker_input, std::string_view option_id_input,
                        const platform::Env& env) {
  const std::string ticker = normalize_ticker(ticker_input);
  const std::string option_id = trim(option_id_input);
  return with_store(manual_marks_path(env), marks_policy(), [&](JsonObject& store, StoreWrite& write) {
           JsonArray& marks = marks_of(store);
           JsonArray kept;
           kept.reserve(marks.size());
           for (Json& existing : marks) {
             if (!is_mark_of(existing, ticker, option_id)) kept.push_back(std::move(existing));
           }
           // Moving entries out leaves the length of marks unchanged, so equal sizes mean nothing
           // matched. The write must then be skipped, because the values now sit in kept and the
           // store holds only moved-from entries.
           if (kept.size() == marks.size()) {
             write.skip();
             return false;
           }
           replace_marks(store, std::move(kept));
           return true;
         }, env)
      .result;
}

// Takes either a whole store object or a bare list of marks, and returns the first match or null.
// The pointer refers into the argument, which must outlive it. Ticker and id are compared as
// given, without normalizing.
const JsonObject* find_manual_mark(const Json& store, std::string_view ticker, std::string_view option_id) {
  const Json* marks = &store;
  if (const JsonObject* object = store.if_object()) marks = object->if_contains("marks");
  if (marks == nullptr || !marks->is_array()) return nullptr;
  for (const Json& mark : marks->get_array()) {
    const JsonObject* object = mark.if_object();
    // Entries that are not objects are passed over here rather than refused; the test must come
    // first because is_mark_of needs an object.
    if (object != nullptr && is_mark_of(mark, ticker, option_id)) return object;
  }
  return nullptr;
}

// Keeps a pointer to the mark's object, not a copy, so the JSON value must outlive the view.
// Members are checked only when their accessor is called.
ManualMarkView::ManualMarkView(const Json& mark) : mark_(mark.if_object()) {
  if (mark_ == nullptr) malformed();
}

std::string ManualMarkView::ticker() const { return text_member(*mark_, "ticker"); }
std::string ManualMarkView::option_id() const { return text_member(*mark_, "option_id"); }
Decimal ManualMarkView::underlying_price() const {
  return decimal_member(member(*mark_, "underlying_price"));
}
Decimal ManualMarkView::option_mark() const { return decimal_member(member(*mark_, "option_mark")); }

std::optional<Decimal> ManualMarkView::implied_volatility() const {
  const Json* value = mark_->if_contains("implied_volatility");
  if (value == nullptr || value->is_null()) return std::nullopt;
  return decimal_member(*value);
}

std::string ManualMarkView::marked_at() const { return text_member(*mark_, "marked_at"); }
Decimal ManualMarkView::estimated_close_fees() const { return fee_member(*mark_, "estimated_close_fees"); }
Decimal ManualMarkView::estimated_assignment_fees() const {
  return fee_member(*mark_, "estimated_assignment_fees");
}
Decimal ManualMarkView::estimated_sale_fees() const { return fee_member(*mark_, "estimated_sale_fees"); }

// A missing or null note reads as empty text, but one of another kind is refused.
std::string ManualMarkView::note() const {
  const Json* value = mark_->if_contains("note");
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) malformed();
  return std::string(value->get_string());
}

// Unlike note, absence stays visible to the caller as an empty optional.
std::optional<std::string> ManualMarkView::updated_at() const {
  const Json* value = mark_->if_contains("updated_at");
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) malformed();
  return std::string(value->get_string());
}

}  // namespace marrowkit::wheel
