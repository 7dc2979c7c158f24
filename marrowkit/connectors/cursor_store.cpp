/*
 * Keeps one connector's cursor document in a JSON file named after its id. The constructor checks
 * the id and fixes the path; read and write then go through the same store policy, so both agree
 * on version, defaults and size limit.
 */
#include "marrowkit/connectors/cursor_store.h"

#include "marrowkit/app/settings.h"
#include "marrowkit/connectors/messages.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/versioned_store.h"
#include "marrowkit/platform/fs.h"

namespace marrowkit { using namespace core; }

namespace marrowkit { using namespace app; }

namespace marrowkit::connectors {

namespace {

const storage::StorePolicy& cursor_policy() {
  static const storage::StorePolicy policy{
      .version = CURSOR_SCHEMA_VERSION,
      .make_default =
          [] {
            return JsonObject{{"schema_version", CURSOR_SCHEMA_VERSION}, {"cursor", nullptr}, {"last_fetch", nullptr}};
          },
      .max_bytes = storage::SMALL_STORE_MAX_BYTES,
      .other_version = storage::OtherVersion::replace,
  };
  return policy;
}

}  // namespace

// The app:: qualifier is needed: an unqualified call would find this function itself and recurse
// without end.
bool is_connector_id(std::string_view id) { return app::is_connector_id(id); }

CursorStore::CursorStore(std::string_view connector_id, const platform::Env& env) : env_(env) {
  // Checked before the id becomes part of a file name, so no path is built from text outside the
  // pattern.
  if (!is_connector_id(connector_id)) throw InvalidValueError(std::string(INVALID_CONNECTOR_ID_MESSAGE));
  path_ = storage::product_dir(env) / CURSOR_FOLDER / (std::string(connector_id) + ".json");
}

JsonObject CursorStore::read() const { return storage::load_store(path_, cursor_policy(), env_).document; }

JsonObject CursorStore::write(const JsonObject& changes) const {
  platform::ensure_folder(path_.parent_path(), *env_.fs);
  return storage::with_store(path_, cursor_policy(),
                             [&](JsonObject& document) {
                               // Each given key replaces its whole value, nested objects included,
                               // and other keys stay. Writing {last_fetch: …} therefore leaves
                               // cursor alone, and a null value is stored as null rather than
                               // removing the key.
                               for (const auto& change : changes) document[change.key()] = change.value();
                             },
                             env_)
      .document;
}

}  // namespace marrowkit::connectors
