#pragma once
// The environment names the program reads, with the older names still
// accepted, and the expansion of "~" in folder names given there.
//
// Writes no file and takes no lock. Process-wide state, safe for concurrent
// use: the set of older environment names already warned about (one warning
// per older name per process). Every answer follows the environment at the
// time of the call.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marrowkit::platform {

// "off" (or "0"): the wheel status read model keeps no records in memory
// between passes and reads every record afresh (for diagnosis).
inline constexpr std::string_view RECORD_CACHE_ENV = "QUILLMARROW_RECORD_CACHE";
// The memory, in MiB, that everything kept between requests may take
// together (platform/memory_budget.h): the kept statuses and records, and
// the memory kept for reuse. Unset: a multiple of the records last read.
inline constexpr std::string_view MEMORY_BUDGET_ENV = "QUILLMARROW_MEMORY_BUDGET";

// Variables whose values are secrets: the language-model provider keys the
// credential store reads, and the session token. The logger tree remembers
// their values for redaction before its first record (logging.h).
inline constexpr std::string_view OPENAI_API_KEY_ENV = "QUILLMARROW_OPENAI_API_KEY";
inline constexpr std::string_view OPENROUTER_API_KEY_ENV = "QUILLMARROW_OPENROUTER_API_KEY";
inline constexpr std::string_view API_TOKEN_ENV = "QUILLMARROW_API_TOKEN";
inline constexpr std::array<std::string_view, 3> SECRET_ENVIRONMENT = {OPENAI_API_KEY_ENV, OPENROUTER_API_KEY_ENV,
                                                                       API_TOKEN_ENV};

// A snapshot of variables to read instead of the process environment.
using Environment = std::map<std::string, std::string, std::less<>>;

// The raw value of one variable (empty text included), from `environment`
// when given, else the process environment.
std::optional<std::string> env_raw(std::string_view name, const Environment* environment = nullptr);

// The first non-empty value of `new_name`, then of each older name in
// order, else `default_value`. Using an older name logs, once per older name
// per process, the warning "event=deprecated_environment_variable
// deprecated_env=<older> replacement=<new>" on the logger "quillmarrow".
std::optional<std::string> env_value(std::string_view new_name, const std::vector<std::string>& legacy_names,
                                     std::optional<std::string> default_value = std::nullopt,
                                     const Environment* environment = nullptr);

// The older twins of a program name: QUILLMARROW_X → {TESSELBY_X, LEGACY_X}
// for the seven names that have them (support, product and static folders,
// packaged mode, API token, expected host, allowed origins); none otherwise.
std::vector<std::string> legacy_env_names(std::string_view new_name);
// env_value with the name's own twins.
std::optional<std::string> env_value(std::string_view new_name);

// Reads environment variables: the process's own, or a fixed set handed in
// (a start point's snapshot, a test's variables). Safe for concurrent use.
class EnvironmentReader {
 public:
  virtual ~EnvironmentReader() = default;
  // The raw value of one variable (empty text included); nothing when unset.
  virtual std::optional<std::string> raw(std::string_view name) const = 0;
};

// The process environment, read at each call.
const EnvironmentReader& process_environment();

// A fixed set of variables; every other name reads as unset.
class FixedEnvironment : public EnvironmentReader {
 public:
  FixedEnvironment() = default;
  explicit FixedEnvironment(Environment values) : values_(std::move(values)) {}
  std::optional<std::string> raw(std::string_view name) const override { return env_raw(name, &values_); }

 private:
  Environment values_;
};

// env_value with the name's own twins, read through `reader`.
std::optional<std::string> env_value(std::string_view new_name, const EnvironmentReader& reader);

// Forgets which older names were warned about (tests).
void forget_environment_warnings();


// A leading "~" expanded to the user's home folder (HOME, else the account's)
// and "~name" to that user's; text as it stands when there is none.
std::string expand_user(std::string_view text);
// The same with HOME read through `environment`.
std::string expand_user(std::string_view text, const EnvironmentReader& environment);
// expand_user, made absolute, links resolved as far as they exist.
std::filesystem::path resolve_user_path(std::string_view text);

}  // namespace marrowkit::platform
