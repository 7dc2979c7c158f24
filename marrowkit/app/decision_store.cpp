#include "marrowkit/app/decision_store.h"

#include "marrowkit/storage/primitives.h"

namespace marrowkit::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLists[] = {"decisions", "weekly_reviews", "import_audits"};

bool is_supported(const JsonObject& stored) {
  const Json* version = stored.if_contains("schema_version");
  if (!version) return false;
  if (version->is_int64()) return version->get_int64() == DECISION_STORE_SCHEMA_VERSION;
  if (version->is_uint64()) return version->get_uint64() == DECISION_STORE_SCHEMA_VERSION;
  if (version->is_double()) return version->get_double() == DECISION_STORE_SCHEMA_VERSION;
  return false;
}

struct Loaded {
  JsonObject store;
  bool supported = true;
};

// Under the caller's lock.
Loaded load(const fs::path& path) {
  Json loaded = safe_load_json(path, default_decision_store());
  if (!loaded.is_object()) return {default_decision_store(), true};
  JsonObject& stored = loaded.get_object();
  if (!is_supported(stored)) return {default_decision_store(), false};
  for (auto list : kLists) {
    // A list of another kind is damage: isolated like unreadable content, so
    // the next write cannot replace what it held.
    const Json* value = stored.if_contains(list);
    if (value && !value->is_null() && !value->is_array()) {
      quarantine_file(path, CORRUPT_JSON_CODE, corrupt_json_message(DECISION_STORE_FILE_NAME));
      return {default_decision_store(), true};
    }
  }
  JsonObject store = default_decision_store();
  for (const auto& entry : stored) store[entry.key()] = entry.value();
  for (auto list : kLists) {
    const Json* value = stored.if_contains(list);
    store[list] = value && value->is_array() ? *value : Json(JsonArray{});
  }
  return {std::move(store), true};
}

}  // namespace

fs::path decision_store_path() { return data_dir() / DECISION_STORE_FILE_NAME; }

JsonObject default_decision_store() {
  return {{"schema_version", DECISION_STORE_SCHEMA_VERSION},
          {"decisions", JsonArray{}},
          {"weekly_reviews", JsonArray{}},
          {"import_audits", JsonArray{}}};
}

JsonObject read_decision_store() {
  fs::path path = decision_store_path();
  auto lock = file_lock(path);
  return load(path).store;
}

DecisionStoreMutation mutate_decision_store(const std::function<Json(JsonObject& store)>& operation) {
  fs::path path = decision_store_path();
  auto lock = file_lock(path);
  Loaded loaded = load(path);
  if (!loaded.supported) {
    register_recovery_issue(UNSUPPORTED_SCHEMA_CODE, DECISION_STORE_FILE_NAME, DECISION_STORE_UNSUPPORTED_MESSAGE);
    throw UnsupportedStoreError(std::string(DECISION_STORE_UNSUPPORTED_MESSAGE));
  }
  // The operation changes the loaded store in place: it is this call's own
  // copy, so an operation that throws half-way leaves nothing behind (the
  // store is dropped unwritten).
  JsonObject& store = loaded.store;
  Json result = operation(store);
  store["schema_version"] = DECISION_STORE_SCHEMA_VERSION;
  atomic_write_json(path, store);
  return {std::move(result), std::move(store)};
}

}  // namespace marrowkit::app
