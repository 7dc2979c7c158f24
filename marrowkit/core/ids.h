#pragma once
// Identifiers: random UUIDs (version 4, lower-case text) for records, events,
// lots and trades, drawn from the system's cryptographic random source.

#include <string>

namespace marrowkit::core {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". Throws std::runtime_error when the
// random source fails (never a predictable id).
std::string new_uuid();

}  // namespace marrowkit::core

namespace marrowkit { using core::new_uuid; }
