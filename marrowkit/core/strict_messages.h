#pragma once
// Every sentence of the strict-model layer (strict_model.h): the field
// messages a refused request body or record shows beside its field.

#include <string_view>

namespace marrowkit::core {

// Field messages of the request schemas.
inline constexpr std::string_view FIELD_REQUIRED = "Enter a value for this field.";
inline constexpr std::string_view FIELD_NOT_ACCEPTED = "This field is not accepted here.";
inline constexpr std::string_view FIELD_NUMBER = "Enter a number.";
inline constexpr std::string_view FIELD_WHOLE_NUMBER = "Enter a whole number.";
inline constexpr std::string_view FIELD_NOT_FINITE = "NaN and infinity are not valid.";
inline constexpr std::string_view FIELD_TEXT = "Enter text.";
inline constexpr std::string_view FIELD_BOOLEAN = "Choose true or false.";
inline constexpr std::string_view FIELD_DATE = "Use a real calendar date written as YYYY-MM-DD.";
inline constexpr std::string_view FIELD_DECIMAL = "Enter a decimal number.";
inline constexpr std::string_view FIELD_LIST = "Send a list here.";
inline constexpr std::string_view FIELD_OBJECT = "Send an object here.";
inline constexpr std::string_view BODY_NOT_JSON = "Send the request body as valid JSON.";
inline constexpr std::string_view BODY_MISSING = "Send a JSON object in the request body.";
// On the repeated key itself; {key} is its name.
inline constexpr std::string_view KEY_REPEATED = "{key} appears more than once in this request; send it once.";
// Bound sentences, each with one {n} filled in by the schema layer.
inline constexpr std::string_view FIELD_GREATER_THAN = "Enter a value greater than {n}.";
inline constexpr std::string_view FIELD_AT_LEAST = "Enter a value of at least {n}.";
inline constexpr std::string_view FIELD_AT_MOST = "Enter a value no greater than {n}.";
inline constexpr std::string_view TEXT_TOO_SHORT = "Use at least {n} characters.";
inline constexpr std::string_view TEXT_TOO_LONG = "Use {n} characters or fewer.";
inline constexpr std::string_view TEXT_EMPTY = "Enter at least one character.";
inline constexpr std::string_view LIST_TOO_SHORT = "Give at least {n} items.";
inline constexpr std::string_view LIST_EMPTY = "Give at least one item.";
inline constexpr std::string_view LIST_TOO_LONG = "Give no more than {n} items.";
inline constexpr std::string_view CHOICE_PREFIX = "Choose one of: ";

inline constexpr std::string_view FIELD_GREATER_THAN_ZERO = "Enter a value greater than zero.";
inline constexpr std::string_view FIELD_ZERO_OR_GREATER = "Enter a value zero or greater.";
inline constexpr std::string_view FIELD_DATETIME = "Use an ISO timestamp with a timezone.";
inline constexpr std::string_view FIELD_DATETIME_OFFSET = "Timestamp must include a timezone.";
inline constexpr std::string_view FIELD_UUID = "Use a valid UUID.";
// "<field> cannot contain blank values"
inline constexpr std::string_view LIST_BLANK_SUFFIX = " cannot contain blank values";

}  // namespace marrowkit::core
