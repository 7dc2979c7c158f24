#pragma once
// The phone link's small state files (mobile_devices.json and
// mobile_folder.json) name their version in `version`, not in the
// `schema_version` of the versioned store, so they are read here with the
// storage primitives: a missing file is the default; a damaged one is
// quarantined ("corrupt_json") and read as the default; one whose `version`
// is not the integer this build writes is backed up, quarantined with an
// "unsupported_schema" recovery issue and read as the default, so the next
// write starts a fresh file and the old one is never read and rewritten.
//
// The caller holds the file's lock (storage::FileLock) when it is about to
// write; a reader without the lock that finds another version takes the
// lock itself before isolating the file (load_state_file_unlocked).

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::phone {

// Each reads and writes through `env`.
JsonObject load_state_file(const std::filesystem::path& path, std::int64_t version, const JsonObject& fallback,
                           const platform::Env& env);
JsonObject load_state_file_unlocked(const std::filesystem::path& path, std::int64_t version,
                                    const JsonObject& fallback, const platform::Env& env);
void write_state_file(const std::filesystem::path& path, const JsonObject& document, const platform::Env& env);

}  // namespace marrowkit::phone
