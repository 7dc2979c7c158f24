/*
 * Checks a JSON value against a Schema and returns two objects: value, with defaults filled in,
 * and sent, holding what the client gave. validate_body parses bytes, validate_json converts a
 * Json, and both end in validate, which hands the object to Checker::nested_value. That walks the
 * schema's fields and calls check on those given; check calls nested_value for nested schemas and
 * itself for list and map entries. Problems gather in one shared list, which validate throws as a
 * SchemaError, while validate_query leaves it to its caller. The remaining code builds Field
 * descriptions and parses timestamps and UUIDs.
 */
#include "marrowkit/core/strict_model.h"

#include <charconv>
#include <chrono>
#include <set>

#include "marrowkit/core/strict_messages.h"
#include "marrowkit/core/text.h"
#include "marrowkit/core/unicode.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::core {

std::string location_part_text(const SchemaIssue::Part& part) {
  if (const auto* text = std::get_if<std::string>(&part)) return *text;
  return std::to_string(std::get<std::size_t>(part));
}

SchemaError::SchemaError(std::vector<SchemaIssue> issues)
    : std::runtime_error("request validation failed"), issues_(std::move(issues)) {}

namespace {

using Location = std::vector<std::variant<std::string, std::size_t>>;

std::string fill(std::string_view sentence, std::string_view value) {
  return replace_placeholder(sentence, "{n}", value);
}

// For the choices day and week the result is "Choose one of: day, week."
std::string choice_message(const std::vector<std::string>& choices) {
  std::string message(CHOICE_PREFIX);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i) message += ", ";
    message += choices[i];
  }
  message += ".";
  return message;
}

// One checking level: the trimming setting belongs to a single schema, while the issue list is a
// reference shared between levels and must outlive the checker.
struct Checker {
  std::vector<SchemaIssue>& issues;
  bool trim;

  void add(const Location& location, std::string message) { issues.push_back({location, std::move(message)}); }

  // Returns a longer copy, so sibling fields and items can extend the same parent location.
  static Location child(const Location& location, std::variant<std::string, std::size_t> part) {
    Location next = location;
    next.push_back(std::move(part));
    return next;
  }

  std::string text_of(const BodyValue& value) const { return trim ? core::trim(value.text) : value.text; }

  // Non-finite numbers anywhere inside a free value.
  bool finite_everywhere(const BodyValue& value, const Location& location) {
    bool ok = true;
    if (value.is_number() && value.non_finite()) {
      add(location, std::string(FIELD_NOT_FINITE));
      return false;
    }
    for (std::size_t i = 0; i < value.items.size(); ++i) {
      // The recursive call must stand before ok: the other way round, && would stop descending
      // after the first bad number and later ones would go unreported.
      ok = finite_everywhere(value.items[i], child(location, i)) && ok;
    }
    for (const auto& [key, member] : value.members) ok = finite_everywhere(member, child(location, key)) && ok;
    return ok;
  }

  // Adds at most one issue. A minimum is exclusive or inclusive as the field says, a maximum is
  // always inclusive: with gt(0) and le(10), 0 is refused and 10 accepted.
  bool check_bounds(const Field& field, const Decimal& value, const Location& location) {
    if (field.minimum) {
      bool low = field.minimum_exclusive ? value <= *field.minimum : value < *field.minimum;
      if (low) {
        if (field.minimum->is_zero()) {
          add(location, std::string(field.minimum_exclusive ? FIELD_GREATER_THAN_ZERO
                                                            : FIELD_ZERO_OR_GREATER));
        } else {
          add(location, fill(field.minimum_exclusive ? FIELD_GREATER_THAN : FIELD_AT_LEAST,
                             field.minimum->to_string()));
        }
        return false;
      }
    }
    if (field.maximum && value > *field.maximum) {
      add(location, fill(FIELD_AT_MOST, field.maximum->to_string()));
      return false;
    }
    return true;
  }

  // The size is a count of code points for text and of entries for lists and maps. A field's own
  // message takes precedence over the standard sentence and is used as written, with no number
  // filled in.
  bool check_size(const Field& field, std::size_t size, const Location& location, bool is_text) {
    if (field.min_length && size < *field.min_length) {
      if (!field.too_few_message.empty()) {
        add(location, field.too_few_message);
      } else if (!is_text) {
        add(location, *field.min_length == 1 ? std::string(LIST_EMPTY)
                                             : fill(LIST_TOO_SHORT, std::to_string(*field.min_length)));
      } else if (*field.min_length == 1) {
        add(location, std::string(TEXT_EMPTY));
      } else {
        add(location, fill(TEXT_TOO_SHORT, std::to_string(*field.min_length)));
      }
      return false;
    }
    if (field.max_length && size > *field.max_length) {
      // add returns nothing; the comma operator runs it first and then yields false. The returns
      // in check use the same form with std::nullopt.
      if (!field.too_many_message.empty()) return add(location, field.too_many_message), false;
      add(location, fill(is_text ? TEXT_TOO_LONG : LIST_TOO_LONG, std::to_string(*field.max_length)));
      return false;
    }
    return true;
  }

  // The value of one present field, or nothing (issues added).
  std::optional<ValidatedBody> nested_value(const Schema& schema, const BodyValue& value, const Location& location);

  // Returns the checked value, or nothing after adding an issue. A null is accepted only for a
  // nullable field; otherwise it falls through to its kind, whose own sentence refuses it. When
  // sent is given, nested, list and map fields store there the value without filled-in defaults;
  // other kinds leave it null, which tells the caller to use the result itself.
  std::optional<Json> check(const Field& field, const BodyValue& value, const Location& location, Json* sent) {
    if (value.is_null() && field.nullable) return Json(nullptr);
    switch (field.kind) {
      case FieldKind::number: {
        if (!value.is_number()) return add(location, std::string(FIELD_NUMBER)), std::nullopt;
        if (value.non_finite()) return add(location, std::string(FIELD_NOT_FINITE)), std::nullopt;
        double number = value.number();
        if (!check_bounds(field, Decimal::from_double(number), location)) return std::nullopt;
        return Json(number);
      }
      case FieldKind::integer: {
        if (!value.is_number()) return add(location, std::string(FIELD_WHOLE_NUMBER)), std::nullopt;
        if (value.non_finite()) return add(location, std::string(FIELD_NOT_FINITE)), std::nullopt;
        // Works on the source text, because a double would round 9007199254740993 to
        // 9007199254740992. Bounds come before the int64 conversion, so a huge value over the
        // maximum gets the bound's sentence rather than "Enter a whole number."
        Decimal exact;
        if (Decimal::try_parse(value.text, exact) != Decimal::ParseStatus::ok || !exact.is_integer()) {
          return add(location, std::string(FIELD_WHOLE_NUMBER)), std::nullopt;
        }
        if (!check_bounds(field, exact, location)) return std::nullopt;
        auto whole = exact.to_int64();
        if (!whole) return add(location, std::string(FIELD_WHOLE_NUMBER)), std::nullopt;
        return Json(*whole);
      }
      case FieldKind::boolean:
        if (value.kind != BodyValue::Kind::boolean) return add(location, std::string(FIELD_BOOLEAN)), std::nullopt;
        return Json(value.boolean);
      case FieldKind::text: {
        if (!value.is_string()) return add(location, std::string(FIELD_TEXT)), std::nullopt;
        // Order matters: the length is measured on the trimmed and upper-cased text, which is also
        // the text returned. In a trimming schema three spaces thus fail a minimum of 1, unless
        // the field keeps its text as sent.
        std::string text = field.keep_text ? value.text : text_of(value);
        if (field.upper) text = unicode_upper(text);
        if (!check_size(field, code_points(text), location, true)) return std::nullopt;
        return Json(text);
      }
      case FieldKind::choice: {
        if (!value.is_string()) return add(location, choice_message(field.choices)), std::nullopt;
        std::string text = text_of(value);
        for (const auto& option : field.choices) {
          if (option == text) return Json(text);
        }
        return add(location, choice_message(field.choices)), std::nullopt;
      }
      case FieldKind::normalised: {
        if (!value.is_string()) return add(location, field.not_text_message), std::nullopt;
        try {
          // The function gets the text as sent, untrimmed. The message of an InvalidValueError
          // becomes the field's issue; an exception of an unrelated type leaves the checker.
          return Json(field.normalise(std::string_view(value.text)));
        } catch (const InvalidValueError& error) {
          return add(location, error.what()), std::nullopt;
        }
      }
      case FieldKind::datetime: {
        if (!value.is_string()) return add(location, std::string(FIELD_DATETIME)), std::nullopt;
        std::string text = text_of(value);
        bool missing_offset = false;
        if (!parse_iso_datetime(text, &missing_offset)) {
          return add(location, std::string(missing_offset ? FIELD_DATETIME_OFFSET : FIELD_DATETIME)), std::nullopt;
        }
        // The offset is kept, not converted to UTC: just the spelling is evened out.
        return Json(normalise_iso_datetime(text));
      }
      case FieldKind::uuid: {
        if (!value.is_string()) return add(location, std::string(FIELD_UUID)), std::nullopt;
        std::string text = text_of(value);
        if (!parses_as_uuid(text)) return add(location, std::string(FIELD_UUID)), std::nullopt;
        return Json(text);
      }
      case FieldKind::date: {
        if (!value.is_string()) return add(location, std::string(FIELD_DATE)), std::nullopt;
        std::string text = text_of(value);
        // The shape comes first: std::stoi throws on text without digits, so it runs after all
        // eight digits are known to be there.
        bool shape = text.size() == 10 && text[4] == '-' && text[7] == '-';
        for (std::size_t i = 0; shape && i < text.size(); ++i) {
          if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) shape = false;
        }
        if (shape) {
          int y = std::stoi(text.substr(0, 4));
          unsigned m = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
          unsigned d = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
          std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
          // day.ok() refuses 2023-02-29 but accepts year 0, hence the separate test.
          if (day.ok() && y >= 1) return Json(text);
        }
        return add(location, std::string(FIELD_DATE)), std::nullopt;
      }
      case FieldKind::decimal: {
        std::string source;
        // Either a number or a string may carry a decimal. Strings are trimmed whatever the schema
        // says.
        if (value.is_number()) {
          if (value.non_finite()) return add(location, std::string(FIELD_NOT_FINITE)), std::nullopt;
          source = value.text;
        } else if (value.is_string()) {
          source = core::trim(value.text);
        } else {
          return add(location, std::string(FIELD_DECIMAL)), std::nullopt;
        }
        Decimal exact;
        auto status = Decimal::try_parse(source, exact);
        if (status == Decimal::ParseStatus::not_finite) return add(location, std::string(FIELD_NOT_FINITE)), std::nullopt;
        if (status != Decimal::ParseStatus::ok) return add(location, std::string(FIELD_DECIMAL)), std::nullopt;
        if (!check_bounds(field, exact, location)) return std::nullopt;
        // The result is text rather than a JSON number, which would have to be a double for a
        // fraction.
        return Json(exact.to_string());
      }
      case FieldKind::crypto_amount: {
        // A string is passed on trimmed and not parsed; a number is turned into the text of its
        // exact decimal. Bounds play no part in this kind.
        if (value.is_string()) return Json(core::trim(value.text));
        if (!value.is_number()) return add(location, std::string(FIELD_DECIMAL)), std::nullopt;
        if (value.non_finite()) return add(location, std::string(FIELD_NOT_FINITE)), std::nullopt;
        Decimal exact;
        if (Decimal::try_parse(value.text, exact) != Decimal::ParseStatus::ok) {
          return add(location, std::string(FIELD_DECIMAL)), std::nullopt;
        }
        return Json(exact.to_string());
      }
      case FieldKind::object:
        if (!value.is_object()) return add(location, std::string(FIELD_OBJECT)), std::nullopt;
        // Must come before to_json, which expects non-finite numbers to have been refused.
        if (!finite_everywhere(value, location)) return std::nullopt;
        return to_json(value);
      case FieldKind::nested: {
        if (!value.is_object()) return add(location, std::string(FIELD_OBJECT)), std::nullopt;
        auto inner = nested_value(*field.schema, value, location);
        if (!inner) return std::nullopt;
        if (sent) *sent = std::move(inner->sent);
        return Json(std::move(inner->value));
      }
      case FieldKind::list: {
        if (!value.is_array()) return add(location, std::string(FIELD_LIST)), std::nullopt;
        if (!check_size(field, value.items.size(), location, false)) return std::nullopt;
        JsonArray items;
        JsonArray sent_items;
        bool ok = true;
        // One blank entry refuses the whole list with a single issue on the list itself, such as
        // "tags cannot contain blank values", before the entries are checked one by one.
        if (field.refuse_blank_entries) {
          for (const BodyValue& entry : value.items) {
            if (entry.is_string() && trim_view(entry.text).empty()) {
              add(location, field.name + std::string(LIST_BLANK_SUFFIX));
              return std::nullopt;
            }
          }
        }
        std::set<std::string, std::less<>> seen;
        for (std::size_t i = 0; i < value.items.size(); ++i) {
          Json item_sent;
          auto item = check(*field.item, value.items[i], child(location, i), &item_sent);
          if (!item) {
            // A bad entry does not stop the loop, so the issues of later entries are collected
            // too; ok then withholds the result.
            ok = false;
            continue;
          }
          // Compared after checking, so trimming and upper-casing have been applied. The first of
          // equal entries is kept in its own spelling: with case_folded, ["Abc", "abc"] gives
          // ["Abc"].
          if (field.dedupe != Field::Dedupe::none && item->is_string()) {
            std::string key(item->get_string());
            if (field.dedupe == Field::Dedupe::case_folded) key = case_fold(key);
            if (!seen.insert(std::move(key)).second) continue;
          }
          // Copies the item, so it has to precede the move on the next line.
          if (sent) sent_items.push_back(item_sent.is_null() ? *item : item_sent);
          items.push_back(std::move(*item));
        }
        if (!ok) return std::nullopt;
        if (sent) *sent = std::move(sent_items);
        return Json(std::move(items));
      }
      case FieldKind::map: {
        if (!value.is_object()) return add(location, std::string(FIELD_OBJECT)), std::nullopt;
        if (!check_size(field, value.members.size(), location, false)) return std::nullopt;
        JsonObject entries;
        JsonObject sent_entries;
        bool ok = true;
        for (const auto& [raw_key, member] : value.members) {
          // Two keys the reader saw as different, such as "a" and " a", can become equal here; the
          // later entry then replaces the earlier in both objects.
          std::string key = trim ? core::trim(raw_key) : raw_key;
          Json item_sent;
          auto item = check(*field.item, member, child(location, key), &item_sent);
          if (!item) {
            ok = false;
            continue;
          }
          entries.erase(key);
          if (sent) {
            sent_entries.erase(key);
            sent_entries[key] = item_sent.is_null() ? *item : item_sent;
          }
          entries[key] = std::move(*item);
        }
        if (!ok) return std::nullopt;
        if (sent) *sent = std::move(sent_entries);
        return Json(std::move(entries));
      }
    }
    return std::nullopt;
  }
};

std::optional<ValidatedBody> Checker::nested_value(const Schema& schema, const BodyValue& value,
                                                   const Location& location) {
  Checker inner{issues, schema.trims_text()};
  // The list may already hold issues from sibling fields, so success is judged by whether it grew
  // during this call, not by whether it is empty.
  std::size_t before = issues.size();
  ValidatedBody out;
  for (const Field& field : schema.fields()) {
    const BodyValue* given = nullptr;
    for (const auto& [key, member] : value.members) {
      if (key == field.name) {
        given = &member;
        break;
      }
    }
    Location here = child(location, field.name);
    if (!given) {
      // The default goes in as it is, unchecked, and into value alone; sent thus shows which
      // fields the client gave.
      if (field.has_default) {
        out.value[field.name] = field.default_value;
      } else {
        inner.add(here, std::string(FIELD_REQUIRED));
      }
      continue;
    }
    Json sent;
    auto checked = inner.check(field, *given, here, &sent);
    if (!checked) continue;
    // Null in sent means check stored nothing there. The copy of *checked must be made before the
    // next line moves it.
    out.sent[field.name] = sent.is_null() ? *checked : sent;
    out.value[field.name] = std::move(*checked);
  }
  for (const auto& [key, member] : value.members) {
    // Unknown names are issues too, so a misspelt optional field is refused rather than silently
    // replaced by its default.
    if (!schema.field(key)) inner.add(child(location, key), std::string(FIELD_NOT_ACCEPTED));
  }
  // Past this point each schema field is present, checked or defaulted, so a rule can read it
  // without testing for absence, though it may be null.
  if (issues.size() != before) return std::nullopt;
  for (const CrossFieldRule& rule : schema.rules()) {
    if (auto message = rule(out.value)) {
      // Placed on the object, not on a field, and the first broken rule ends the check.
      inner.add(location, std::move(*message));
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

// The fallback stands for an absent field only: with opt(5), leaving the field out gives 5, while
// an explicit null stays null. Like the other builder methods it changes a copy, so one Field can
// be the base of several.
Field Field::opt(Json fallback) const {
  Field f = *this;
  f.nullable = true;
  f.has_default = true;
  f.default_value = std::move(fallback);
  return f;
}

// Unlike with opt, an explicit null is still refused unless the field was already nullable.
Field Field::def(Json fallback) const {
  Field f = *this;
  f.has_default = true;
  f.default_value = std::move(fallback);
  return f;
}

// Shares the minimum with ge, so of the two the one called last decides.
Field Field::gt(const Decimal& bound) const {
  Field f = *this;
  f.minimum = bound;
  f.minimum_exclusive = true;
  return f;
}

Field Field::ge(const Decimal& bound) const {
  Field f = *this;
  f.minimum = bound;
  f.minimum_exclusive = false;
  return f;
}

Field Field::le(const Decimal& bound) const {
  Field f = *this;
  f.maximum = bound;
  return f;
}

Field Field::len(std::size_t low, std::size_t high) const {
  Field f = *this;
  f.min_length = low;
  f.max_length = high;
  return f;
}

// Leaves a minimum set earlier in place, whereas len replaces both limits.
Field Field::max_len(std::size_t high) const {
  Field f = *this;
  f.max_length = high;
  return f;
}

// Switches off trimming for a text field; upper-casing, if asked for, still applies.
Field Field::as_sent() const {
  Field f = *this;
  f.keep_text = true;
  return f;
}

namespace {
Field make(std::string name, FieldKind kind) {
  Field f;
  f.name = std::move(name);
  f.kind = kind;
  return f;
}
}  // namespace

Field number(std::string name) { return make(std::move(name), FieldKind::number); }
Field integer(std::string name) { return make(std::move(name), FieldKind::integer); }
Field text(std::string name) { return make(std::move(name), FieldKind::text); }
Field boolean(std::string name) { return make(std::move(name), FieldKind::boolean); }
Field date(std::string name) { return make(std::move(name), FieldKind::date); }
Field decimal(std::string name) { return make(std::move(name), FieldKind::decimal); }
Field crypto_amount(std::string name) { return make(std::move(name), FieldKind::crypto_amount); }
Field datetime(std::string name) { return make(std::move(name), FieldKind::datetime); }
Field uuid(std::string name) { return make(std::move(name), FieldKind::uuid); }

Field normalised(std::string name, std::function<std::string(std::string_view)> normalise,
                 std::string not_text_message) {
  Field f = make(std::move(name), FieldKind::normalised);
  f.normalise = std::move(normalise);
  f.not_text_message = std::move(not_text_message);
  return f;
}

Field Field::matching(std::string text) const {
  Field f = *this;
  f.pattern = std::move(text);
  return f;
}

Field Field::taking(std::vector<std::string> words) const {
  Field f = *this;
  f.choices = std::move(words);
  return f;
}

Field Field::upper_cased() const {
  Field f = *this;
  f.upper = true;
  // The entry field is shared and const, so a changed copy takes its place. One level is covered:
  // in a list of lists the innermost entries keep their setting.
  if (f.item) {
    Field entry = *f.item;
    entry.upper = true;
    f.item = std::make_shared<const Field>(entry);
  }
  return f;
}

// Both settings act in list fields: blank entries are refused, while repeated ones are dropped
// without an issue.
Field Field::distinct(Dedupe how) const {
  Field f = *this;
  f.refuse_blank_entries = true;
  f.dedupe = how;
  return f;
}
Field Field::size_messages(std::string too_few, std::string too_many) const {
  Field f = *this;
  f.too_few_message = std::move(too_few);
  f.too_many_message = std::move(too_many);
  return f;
}

Field object(std::string name) { return make(std::move(name), FieldKind::object); }

Field choice(std::string name, std::initializer_list<std::string_view> choices) {
  Field f = make(std::move(name), FieldKind::choice);
  for (auto c : choices) f.choices.emplace_back(c);
  return f;
}

Field list_of(std::string name, const Field& item) {
  Field f = make(std::move(name), FieldKind::list);
  f.item = std::make_shared<const Field>(item);
  return f;
}

Field map_of(std::string name, const Field& value) {
  Field f = make(std::move(name), FieldKind::map);
  f.item = std::make_shared<const Field>(value);
  return f;
}

// Keeps the address of the schema, so the schema must outlive the field and its copies; a
// temporary would leave the pointer dangling.
Field nested(std::string name, const Schema& schema) {
  Field f = make(std::move(name), FieldKind::nested);
  f.schema = &schema;
  return f;
}

Schema::Schema(std::string name, std::vector<Field> fields, bool trim_text, std::vector<CrossFieldRule> rules)
    : name_(std::move(name)), fields_(std::move(fields)), trim_text_(trim_text), rules_(std::move(rules)) {}

// Carries the trimming and the cross-field rules over. New fields need new names: with two of the
// same name field() finds the first, but nested_value would check both.
Schema Schema::extend(std::string name, std::vector<Field> more) const {
  std::vector<Field> all = fields_;
  for (auto& f : more) all.push_back(std::move(f));
  return Schema(std::move(name), std::move(all), trim_text_, rules_);
}

const Field* Schema::field(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Throws rather than returning issues. A value that is not an object is refused at once, since no
// field could be looked up in it.
ValidatedBody validate(const Schema& schema, const BodyValue& value, const Location& location) {
  std::vector<SchemaIssue> issues;
  if (!value.is_object()) throw SchemaError({{location, std::string(BODY_MISSING)}});
  Checker checker{issues, schema.trims_text()};
  auto out = checker.nested_value(schema, value, location);
  if (!out) throw SchemaError(std::move(issues));
  return std::move(*out);
}

ValidatedBody validate_body(const Schema& schema, std::string_view bytes) {
  if (trim_view(bytes).empty()) throw SchemaError({{{"body"}, std::string(BODY_MISSING)}});
  std::optional<RepeatedKey> repeated;
  // The reader's error text is not asked for: apart from a repeated key, all unreadable bodies get
  // the same sentence.
  auto parsed = parse_request_json(bytes, nullptr, &repeated);
  if (!parsed && repeated) {
    // Refused on the key itself, which the sentence names.
    SchemaIssue issue{{std::string("body")}, std::string(KEY_REPEATED)};
    // For {"a":{"k":1,"k":2}} the location becomes body, a, k and the message starts "k appears
    // more than once".
    issue.location.insert(issue.location.end(), repeated->location.begin(), repeated->location.end());
    issue.location.emplace_back(repeated->key);
    issue.message.replace(issue.message.find("{key}"), 5, repeated->key);
    throw SchemaError({std::move(issue)});
  }
  if (!parsed) throw SchemaError({{{"body"}, std::string(BODY_NOT_JSON)}});
  return validate(schema, *parsed);
}

// Adds to the caller's issue list and returns the fields that passed, so the caller must look at
// the list before using the result. Names that are not declared are ignored, and of a name sent
// twice the first counts.
JsonObject validate_query(const std::vector<Field>& declared,
                          const std::vector<std::pair<std::string, std::string>>& sent,
                          std::vector<SchemaIssue>& issues) {
  JsonObject out;
  Checker checker{issues, true};
  for (const Field& field : declared) {
    const std::string* raw = nullptr;
    for (const auto& [name, value] : sent) {
      if (name == field.name) {
        raw = &value;
        break;
      }
    }
    Location here{std::string("query"), field.name};
    if (!raw) {
      if (field.has_default) {
        out[field.name] = field.default_value;
      } else {
        checker.add(here, std::string(FIELD_REQUIRED));
      }
      continue;
    }
    BodyValue value;
    value.kind = BodyValue::Kind::string;
    value.text = *raw;
    if (field.kind == FieldKind::number || field.kind == FieldKind::integer) {
      // Using the JSON reader gives numbers the same grammar as in a body. Text it refuses, such
      // as "+5" or "abc", stays a string and gets the number sentence from check.
      auto parsed = parse_request_json(trim_view(*raw));
      if (parsed && parsed->is_number()) value = std::move(*parsed);
    } else if (field.kind == FieldKind::boolean) {
      std::string word = ascii_lower(trim_view(*raw));
      // Other words leave the value a string, which check refuses with the boolean sentence.
      if (word == "true" || word == "1" || word == "yes" || word == "on") {
        value.kind = BodyValue::Kind::boolean;
        value.boolean = true;
      } else if (word == "false" || word == "0" || word == "no" || word == "off") {
        value.kind = BodyValue::Kind::boolean;
        value.boolean = false;
      }
    }
    if (auto checked = checker.check(field, value, here, nullptr)) out[field.name] = std::move(*checked);
  }
  return out;
}

// Rebuilds a BodyValue so that a Json already in memory can go through the same checker as a
// request. Integers are written out digit for digit, and members are added in the order they are
// iterated.
BodyValue body_value_of(const Json& value) {
  BodyValue out;
  switch (value.kind()) {
    case boost::json::kind::null:
      break;
    case boost::json::kind::bool_:
      out.kind = BodyValue::Kind::boolean;
      out.boolean = value.get_bool();
      break;
    case boost::json::kind::int64:
      out.kind = BodyValue::Kind::number;
      out.text = std::to_string(value.get_int64());
      break;
    case boost::json::kind::uint64:
      out.kind = BodyValue::Kind::number;
      out.text = std::to_string(value.get_uint64());
      break;
    case boost::json::kind::double_: {
      out.kind = BodyValue::Kind::number;
      out.text = value_text(value);
      break;
    }
    case boost::json::kind::string:
      out.kind = BodyValue::Kind::string;
      out.text = std::string(value.get_string());
      break;
    case boost::json::kind::array:
      out.kind = BodyValue::Kind::array;
      for (const Json& item : value.get_array()) out.items.push_back(body_value_of(item));
      break;
    case boost::json::kind::object:
      out.kind = BodyValue::Kind::object;
      for (const auto& member : value.get_object()) {
        out.members.emplace_back(std::string(member.key()), body_value_of(member.value()));
      }
      break;
  }
  return out;
}

ValidatedBody validate_json(const Schema& schema, const Json& value, const Location& location) {
  return validate(schema, body_value_of(value), location);
}

namespace {

// Reads exactly count digits: two digits from position 5 of "2024-05-06" give 5. On failure out
// may hold a partial number and must not be used.
bool digits(std::string_view text, std::size_t from, std::size_t count, int& out) {
  if (from + count > text.size()) return false;
  out = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

// Returns the instant in UTC. missing_offset becomes true just when everything read was valid and
// the text ended before an offset, so the caller can tell a missing timezone from a malformed
// timestamp.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> parse_iso_datetime(std::string_view text,
                                                                                     bool* missing_offset) {
  using namespace std::chrono;
  if (missing_offset) *missing_offset = false;
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (!digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d)) {
    return std::nullopt;
  }
  year_month_day day{year(y), month(static_cast<unsigned>(mo)), std::chrono::day(static_cast<unsigned>(d))};
  if (!day.ok()) return std::nullopt;
  std::size_t i = 10;
  long long micros = 0;
  // The time is optional: "2024-05-06Z" is midnight, with h, mi and sec keeping their 0.
  if (i < text.size() && (text[i] == 'T' || text[i] == 't' || text[i] == ' ')) {
    ++i;
    if (!digits(text, i, 2, h) || h > 23) return std::nullopt;
    i += 2;
    if (i >= text.size() || text[i] != ':' || !digits(text, i + 1, 2, mi) || mi > 59) return std::nullopt;
    i += 3;
    if (i < text.size() && text[i] == ':') {
      if (!digits(text, i + 1, 2, sec) || sec > 59) return std::nullopt;
      i += 3;
      if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        ++i;
        std::size_t start = i;
        // A digit is worth a tenth of the one before, starting at 100000 microseconds: .25 gives
        // 200000 + 50000. After six digits scale is 0 and further digits are read but dropped, not
        // rounded.
        long long scale = 100000;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
          if (scale > 0) micros += (text[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
        if (i == start) return std::nullopt;
      }
    }
  }
  int offset_minutes = 0;
  if (i == text.size()) {  // a date or date-time without offset
    if (missing_offset) *missing_offset = true;
    return std::nullopt;
  }
  if (text[i] == 'Z' || text[i] == 'z') {
    if (i + 1 != text.size()) return std::nullopt;
  } else if (text[i] == '+' || text[i] == '-') {
    int oh, om = 0;
    std::size_t j = i + 1;
    if (!digits(text, j, 2, oh)) return std::nullopt;
    j += 2;
    if (j < text.size() && text[j] == ':') ++j;
    if (j < text.size()) {
      if (!digits(text, j, 2, om)) return std::nullopt;
      j += 2;
    }
    if (j != text.size() || oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (oh * 60 + om) * (text[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  sys_time<microseconds> instant = sys_days(day) + hours(h) + minutes(mi) + seconds(sec) + microseconds(micros);
  // The offset is subtracted from local time: 12:00+02:00 is 10:00 UTC, and 12:00-05:30, an offset
  // of -330 minutes, is 17:30 UTC.
  return instant - minutes(offset_minutes);
}

// Expects text that parse_iso_datetime accepted. It evens out the separator, a lower-case z and
// the listed zero offsets: "2024-05-06 07:08:09+00:00" becomes "2024-05-06T07:08:09Z". An offset
// such as +02:00 stays.
std::string normalise_iso_datetime(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.back() == 'z') out.back() = 'Z';
  for (std::string_view zero : {"+00:00", "-00:00", "+0000", "-0000"}) {
    // The size test comes first because the subtraction would wrap around on a shorter text.
    if (out.size() > zero.size() && out.compare(out.size() - zero.size(), zero.size(), zero) == 0) {
      out.resize(out.size() - zero.size());
      out += 'Z';
      break;
    }
  }
  if (out.size() > 10 && (out[10] == 't' || out[10] == ' ')) out[10] = 'T';
  return out;
}

// Strips an optional urn:uuid: prefix, then a pair of braces, then hyphens wherever they stand,
// and accepts what is left if it is exactly 32 hex digits in either case.
bool parses_as_uuid(std::string_view text) {
  std::string_view rest = text;
  if (rest.size() >= 9 && ascii_lower(rest.substr(0, 9)) == "urn:uuid:") rest.remove_prefix(9);
  if (rest.size() >= 2 && rest.front() == '{' && rest.back() == '}') rest = rest.substr(1, rest.size() - 2);
  std::string hex;
  for (char c : rest) {
    if (c == '-') continue;
    bool is_hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!is_hex) return false;
    hex += c;
  }
  return hex.size() == 32;
}

}  // namespace marrowkit::core
