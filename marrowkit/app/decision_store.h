#pragma once
// The decision store: the shared envelope of decision records, completed
// weekly reviews and import audits. This component owns only the envelope
// (where the file lives, its version, how it is read, the one locked way to
// change it); the entries belong to their writers.
//
// File it writes: <records directory>/decision_desk.json
//   {schema_version 1, decisions [], weekly_reviews [], import_audits [], ...other keys kept}
// Lock: the file lock of decision_desk.json, from the read to the end of the
// write. In the program's lock order it comes after the records-directory
// lock and any ledger record's lock; only the recovery store's lock is taken
// inside it.
//
// A damaged file (also one whose lists are not lists) is isolated
// ("corrupt_json", with storage's corrupt_json_message) and reads as the
// empty envelope. A file of another schema version (only an integer names a
// version: 1.0 is not 1) reads as the empty envelope and is never overwritten: mutate_decision_store refuses with
// UnsupportedStoreError, registers an "unsupported_schema" recovery issue
// and leaves the file as it is.

#include <filesystem>
#include <functional>
#include <string>

#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/storage/versioned_store.h"  // UnsupportedStoreError

namespace marrowkit::app {

inline constexpr int DECISION_STORE_SCHEMA_VERSION = 1;
inline constexpr std::string_view DECISION_STORE_FILE_NAME = "decision_desk.json";
inline constexpr std::string_view DECISION_STORE_UNSUPPORTED_MESSAGE =
    "decision_desk.json uses a decision-store version this build cannot read. Nothing was changed; the file was "
    "left in place until it is restored or quillmarrow is updated.";

std::filesystem::path decision_store_path(const platform::Env& env);
JsonObject default_decision_store();

// A copy of the store, read under its lock. Both functions work through the
// Env they are handed: its file system,
// and its clock for what the versioned store stamps.
JsonObject read_decision_store(const platform::Env& env);

struct DecisionStoreMutation {
  Json result;       // what the operation returned
  JsonObject store;  // a copy of the store as written
};

// The one way to change the store: under its lock, load, run `operation` on
// the loaded store (it changes it in place and returns any result), then
// write the whole store, also when nothing changed. An operation that
// throws writes nothing and its error passes through.
DecisionStoreMutation mutate_decision_store(const std::function<Json(JsonObject& store)>& operation,
                                            const platform::Env& env);

}  // namespace marrowkit::app
