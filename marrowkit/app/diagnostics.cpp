/*
 * Keeps usage counters in one versioned JSON file and changes them in a single locked read and
 * write. An increment checks its arguments, loads and normalises the record, looks for the given
 * keys in the two stored lists, and then either skips the write or adds the amount and records the
 * keys. The export goes through the same policy and the same normalising, but does not store the
 * normalised copy and hands out no keys. The quiet variant turns a failed increment into a log
 * line.
 */
#include "marrowkit/app/diagnostics.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "marrowkit/app/environment.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/storage/versioned_store.h"
#include "marrowkit/core/text.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace platform; using namespace storage; }

namespace marrowkit::app {

namespace fs = std::filesystem;

namespace {

// Names go in following COUNTER_NAMES, and the export is expected to show them in that order.
JsonObject zero_counts() {
  JsonObject counts;
  for (auto name : COUNTER_NAMES) counts[name] = 0;
  return counts;
}

JsonObject default_diagnostics() {
  return {{"schema_version", DIAGNOSTICS_SCHEMA_VERSION},
          {"counts", zero_counts()},
          {"one_time", JsonArray{}},
          {"mutation_ids", JsonArray{}}};
}

// A file of another version is isolated, not overwritten: the counters
// start again from zero beside it.
const StorePolicy& diagnostics_policy() {
  // There is no check_shape here, unlike in the decision store: normalise turns counts or lists of
  // the wrong kind into zeros or empty arrays.
  static const StorePolicy policy{
      .version = DIAGNOSTICS_SCHEMA_VERSION,
      .make_default = default_diagnostics,
      .max_bytes = SMALL_STORE_MAX_BYTES,
      .other_version = OtherVersion::quarantine,
      .unsupported_message = [](std::string_view) { return std::string(DIAGNOSTICS_UNSUPPORTED_MESSAGE); },
  };
  return policy;
}

// A stored count as a whole number: fractions cut off, missing, null,
// negative or non-numeric values as 0.
std::int64_t whole_count(const Json* value) {
  if (!value) return 0;
  if (value->is_int64()) return std::max<std::int64_t>(0, value->get_int64());
  // Capped before the cast, since an unsigned value above the signed maximum would not fit and
  // could come out negative.
  if (value->is_uint64()) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value->get_uint64(), std::numeric_limits<std::int64_t>::max()));
  }
  if (value->is_double()) {
    double d = value->get_double();
    if (!std::isfinite(d) || d <= 0) return 0;
    // Casting a double of 2^63 (about 9.223e18) or more to int64 is undefined, so the limit sits a
    // little below it. Smaller values are cut: 2.9 gives 2.
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::trunc(d));
  }
  return 0;
}

// Every counter read as a whole number, other names dropped, the two lists
// as stored (missing ones empty), other keys kept.
void normalise(JsonObject& record) {
  const Json* stored_counts = record.if_contains("counts");
  JsonObject counts;
  for (auto name : COUNTER_NAMES) {
    const Json* value =
        stored_counts && stored_counts->is_object() ? stored_counts->get_object().if_contains(name) : nullptr;
    counts[name] = whole_count(value);
  }
  // Must follow the loop: stored_counts points into the record, and this assignment replaces what
  // it points to.
  record["counts"] = std::move(counts);
  for (std::string_view list : {std::string_view("one_time"), std::string_view("mutation_ids")}) {
    const Json* value = record.if_contains(list);
    // A list of another kind is emptied as well, so as_array on it cannot fail later.
    if (!value || !value->is_array()) record[list] = JsonArray{};
  }
}

bool holds(const JsonArray& keys, std::string_view key) {
  return std::any_of(keys.begin(), keys.end(),
                     [&](const Json& k) { return k.is_string() && std::string_view(k.get_string()) == key; });
}

void append_bounded(JsonArray& keys, std::string_view key) {
  keys.emplace_back(key);
  if (keys.size() > DIAGNOSTICS_KEYS_KEPT) {
    // New keys go to the end, so the oldest are at the front. The whole excess goes at once: a
    // stored list that has grown to 1003 loses its first three.
    keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(keys.size() - DIAGNOSTICS_KEYS_KEPT));
  }
}

}  // namespace

std::string unknown_counter_message(std::string_view name) {
  return replace_placeholder(UNKNOWN_COUNTER_MESSAGE, "{name}", name);
}

fs::path diagnostics_path(const platform::Env& env) { return product_dir(env) / DIAGNOSTICS_FILE_NAME; }

JsonObject increment_diagnostic(std::string_view name, std::int64_t amount, std::optional<std::string_view> mutation_id,
                                std::optional<std::string_view> once_key, const platform::Env& env) {
  // Both argument checks come before with_store, so a caller's error neither takes the lock nor
  // touches the file.
  if (std::find(COUNTER_NAMES.begin(), COUNTER_NAMES.end(), name) == COUNTER_NAMES.end()) {
    throw InvalidValueError(unknown_counter_message(name));
  }
  if (amount < 0) throw InvalidValueError(std::string(NEGATIVE_INCREMENT_MESSAGE));

  // An empty key counts as no key; otherwise the first call with "" would block later ones that
  // also pass "".
  bool has_mutation = mutation_id && !mutation_id->empty();
  bool has_once = once_key && !once_key->empty();
  auto stored = with_store(diagnostics_path(env), diagnostics_policy(), [&](JsonObject& record, StoreWrite& write) {
    normalise(record);
    // One known key is enough to skip. The other key is then not recorded, even if it is new.
    if ((has_mutation && holds(record["mutation_ids"].as_array(), *mutation_id)) ||
        (has_once && holds(record["one_time"].as_array(), *once_key))) {
      write.skip();
      return;
    }
    JsonObject& counts = record["counts"].as_object();
    // as_int64 holds because normalise has just stored a signed whole number under every counter
    // name, and the name was checked above.
    std::int64_t current = counts[name].as_int64();
    // Stops at the maximum instead of overflowing. The test subtracts first, which is sound only
    // because the amount is not negative: with current at max - 2 and an amount of 5, max - 2
    // exceeds max - 5, so the result is max.
    counts[name] = current > std::numeric_limits<std::int64_t>::max() - amount
                       ? std::numeric_limits<std::int64_t>::max()
                       : current + amount;
    // The keys are written together with the count, so a counted action and its key are not stored
    // apart.
    if (has_mutation) append_bounded(record["mutation_ids"].as_array(), *mutation_id);
    if (has_once) append_bounded(record["one_time"].as_array(), *once_key);
  }, env);
  return std::move(stored.document["counts"].as_object());
}

std::optional<JsonObject> increment_diagnostic_quietly(std::string_view name, std::int64_t amount,
                                                       std::optional<std::string_view> mutation_id,
                                                       std::optional<std::string_view> once_key, const platform::Env& env,
                                                       std::string_view logger_child) {
  // Argument errors are caught here too, so a misspelt counter name shows up only as a warning in
  // the log.
  try {
    return increment_diagnostic(name, amount, mutation_id, once_key, env);
  } catch (const std::exception& e) {
    Logger(logger_child).warning(DIAGNOSTIC_FAILED_MESSAGE, e);
    return std::nullopt;
  }
}

JsonObject export_design_partner_diagnostics(const platform::Env& env) {
  JsonObject record = read_store(diagnostics_path(env), diagnostics_policy(), env).document;
  // Fills in names the stored file lacks, so the export lists the full set even for an incomplete
  // file.
  normalise(record);
  JsonObject counts = std::move(record["counts"].as_object());
  return {{"schema_version", DIAGNOSTICS_SCHEMA_VERSION},
          {"product", "quillmarrow"},
          {"version", VERSION},
          {"counts", std::move(counts)}};
}

}  // namespace marrowkit::app
