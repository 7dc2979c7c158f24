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
// State conflicts are not errors: they are returned as an Outcome (outcome.h).
//
// Every class has a stable short name, `error_kind`, used for `type=<kind>` in
// log lines and `<kind>` in messages.

#include <stdexcept>
#include <string>

namespace marrowkit::core {

// Mixed into every error class of the program so that error_kind can name it.
class KindedError {
 public:
  virtual ~KindedError() = default;
  virtual const char* kind() const noexcept = 0;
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

 private:
  std::string field_;
};

// A stored record holding a value that cannot be read (a ledger derives its
// own kind); the message is a whole sentence that names the record.
class UnreadableRecordError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
  const char* kind() const noexcept override { return "UnreadableRecordError"; }
};

class ArithmeticError : public std::domain_error, public KindedError {
 public:
  explicit ArithmeticError(const std::string& message) : std::domain_error(message) {}
  const char* kind() const noexcept override { return "ArithmeticError"; }
};

// The stable short name of any exception: kind() for the program's errors
// (every one mixes in KindedError), "OSError" for std::system_error, "Exception" otherwise.
std::string error_kind(const std::exception& error);

}  // namespace marrowkit::core

// The error types are named unqualified in every folder.
namespace marrowkit {
using core::ArithmeticError;
using core::FinancialValidationError;
using core::InvalidValueError;
using core::KindedError;
using core::UnreadableRecordError;
}  // namespace marrowkit
