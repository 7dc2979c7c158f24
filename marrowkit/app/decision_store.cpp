#include "marrowkit/app/decision_store.h"

#include "marrowkit/storage/versioned_store.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace storage; }

namespace marrowkit::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLists[] = {"decisions", "weekly_reviews", "import_audits"};

const StorePolicy& decision_store_policy() {
  static const StorePolicy policy{
      .version = DECISION_STORE_SCHEMA_VERSION,
      .make_default = default_decision_store,
      .max_bytes = SMALL_STORE_MAX_BYTES,
      .other_version = OtherVersion::keep,
      .unsupported_message = [](std::string_view) { return std::string(DECISION_STORE_UNSUPPORTED_MESSAGE); },
      // A list of another kind is damage: isolated like unreadable content,
      // so the next write cannot replace what it held.
      .check_shape =
          [](const JsonObject& stored) {
            for (auto list : kLists) {
              const Json* value = stored.if_contains(list);
              if (value && !value->is_null() && !value->is_array()) return Shape::damaged;
            }
            return Shape::ok;
          },
  };
  return policy;
}

// The file's keys laid over the empty envelope, a missing or null list read as empty.
void fill_envelope(JsonObject& store) {
  for (auto list : kLists) {
    Json* value = store.if_contains(list);
    if (!value || !value->is_array()) store[list] = JsonArray{};
  }
}

}  // namespace

fs::path decision_store_path(const platform::Env& env) { return records_dir(env) / DECISION_STORE_FILE_NAME; }

JsonObject default_decision_store() {
  return {{"schema_version", DECISION_STORE_SCHEMA_VERSION},
          {"decisions", JsonArray{}},
          {"weekly_reviews", JsonArray{}},
          {"import_audits", JsonArray{}}};
}

JsonObject read_decision_store(const platform::Env& env) {
  JsonObject store = read_store(decision_store_path(env), decision_store_policy(), env).document;
  fill_envelope(store);
  return store;
}

DecisionStoreMutation mutate_decision_store(const std::function<Json(JsonObject& store)>& operation,
                                            const platform::Env& env) {
  // The operation changes the loaded store in place: it is this call's own
  // copy, so an operation that throws half-way leaves nothing behind (the
  // store is dropped unwritten).
  auto stored = with_store(decision_store_path(env), decision_store_policy(), [&](JsonObject& store) {
    fill_envelope(store);
    return operation(store);
  }, env);
  return {std::move(stored.result), std::move(stored.document)};
}

}  // namespace marrowkit::app
