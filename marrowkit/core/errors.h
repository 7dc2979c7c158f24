#pragma once
// The program's error classes.
//
// InvalidValueError is the general refusal of a value; FinancialValidationError
// (field + whole-sentence message) is the program-wide refusal of input or of an
// action and derives from it. ArithmeticError is a decimal operation that has no
// answer (division by zero, an invalid operation, text that is not a number
// where the caller promised one). Operating-system failures are
// std::system_error carrying errno. UnreadableRecordError is a stored record
// that holds a value the ledger cannot read; its message names the record.
// State conflicts met before a change are returned as an Outcome (outcome.h);
// one met deep inside a locked write is an error of the conflict kind.
//
// Every class has a stable short name, `error_kind`, used for `type=<kind>` in
// log lines and `<kind>` in messages. Apart from its name, every error says
// which of a few sorts of failure it is (`ErrorKind`) and may give the words
// an answer to it uses (`ErrorWords`); the local service answers an error by
// these two alone, in one place (service/errors.h):
//
//   class NoSuchThing : public std::runtime_error, public KindedError {
//     ...
//     const char* kind() const noexcept override { return "NoSuchThing"; }
//     ErrorKind failure_kind() const noexcept override { return ErrorKind::not_found; }
//   };

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marrowkit::core {

// The sorts of failure. An error that names none is `internal`: a fault of
// the program or the machine, never the asker's.
enum class ErrorKind {
  invalid_input,    // the request or a value in it is refused
  conflict,         // the records are not in a state that allows it
  not_found,        // what it names does not exist
  feature_off,      // a switched-off feature (ErrorWords::feature names it)
  outside_failing,  // a service outside this computer failed or refused
  too_large,        // more than the program takes
  internal,
};

// The stable name of a kind ("invalid_input", ...).
std::string_view error_kind_name(ErrorKind kind) noexcept;

// One message per field of the request, in order.
using FieldMessages = std::vector<std::pair<std::string, std::string>>;

// What an answer to an error says: its sentence, alone or over one message
// per field it refuses (a later message for a field replaces an earlier one).
struct ErrorWords {
  std::string sentence = {};
  std::optional<FieldMessages> fields = {};  // nothing: the sentence stands alone
  std::string feature = {};                  // a switched-off feature's switch
  std::string logged = {};                   // an event line logged as a warning (with the error's class) when answered
};

// The words of a refusal of one field: the sentence, over the same sentence on `field`.
inline ErrorWords sentence_on_field(std::string field, const std::string& sentence) {
  return ErrorWords{.sentence = sentence, .fields = FieldMessages{{std::move(field), sentence}}};
}

// Mixed into every error class of the program so that error_kind can name
// it and its sort is known.
class KindedError {
 public:
  virtual ~KindedError() = default;
  virtual const char* kind() const noexcept = 0;
  virtual ErrorKind failure_kind() const noexcept { return ErrorKind::internal; }
  // The answer's words; nothing: the error's own sentence (what()) alone.
  virtual std::optional<ErrorWords> words() const { return std::nullopt; }
};

class InvalidValueError : public std::invalid_argument, public KindedError {
 public:
  explicit InvalidValueError(const std::string& message) : std::invalid_argument(message) {}
  const char* kind() const noexcept override { return "InvalidValueError"; }
};

class FinancialValidationError : public InvalidValueError {
 public:
  FinancialValidationError(std::string field, const std::string& message)
      : InvalidValueError(message), field_(std::move(field)) {}
  const std::string& field() const noexcept { return field_; }
  std::string message() const { return what(); }
  const char* kind() const noexcept override { return "FinancialValidationError"; }
  ErrorKind failure_kind() const noexcept override { return ErrorKind::invalid_input; }
  // The sentence, and the same sentence on its field.
  std::optional<ErrorWords> words() const override { return sentence_on_field(field_, what()); }

 private:
  std::string field_;
};

// A stored record holding a value that cannot be read (a ledger derives its
// own kind); the message is a whole sentence that names the record. It
// refuses the change the way a conflict does: the file is left as it is.
class UnreadableRecordError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
  const char* kind() const noexcept override { return "UnreadableRecordError"; }
  ErrorKind failure_kind() const noexcept override { return ErrorKind::conflict; }
};

class ArithmeticError : public std::domain_error, public KindedError {
 public:
  explicit ArithmeticError(const std::string& message) : std::domain_error(message) {}
  const char* kind() const noexcept override { return "ArithmeticError"; }
};

// The stable short name of any exception: kind() for the program's errors
// (every one mixes in KindedError), "OSError" for std::system_error, "Exception" otherwise.
std::string error_kind(const std::exception& error);
// The sort of any exception: failure_kind() for the program's errors,
// `internal` for anything else.
ErrorKind failure_kind(const std::exception& error) noexcept;

}  // namespace marrowkit::core

// The error types are named unqualified in every folder.
namespace marrowkit {
using core::ArithmeticError;
using core::ErrorKind;
using core::ErrorWords;
using core::FieldMessages;
using core::sentence_on_field;
using core::FinancialValidationError;
using core::InvalidValueError;
using core::KindedError;
using core::UnreadableRecordError;
}  // namespace marrowkit
