#pragma once
// The feedback draft behind the front end's feedback action: a mail the
// user sends from their own mail program, pre-filled with the version, the
// platform and which optional features are on, and, when asked, the usage
// counters' export. Nothing about positions or records is ever included,
// and nothing is sent anywhere: the draft is only returned.
//
// Reads the settings (feature switches), the environment
// (QUILLMARROW_PACKAGED and its older twins) and, with diagnostics, the usage
// counters; writes nothing; takes only those stores' own locks.
//
//   Json draft = build_feedback_draft(true);
//   draft.at("body");   // "quillmarrow 1.19 (development)\nPlatform: Linux 6.1.0 (x86_64)\n..."

#include <string>
#include <string_view>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/service/messages.h"

namespace marrowkit::service {

// What the platform line is made of: the platform id ("linux", "darwin",
// "win32", or another system's own id), the OS release and the machine.
struct PlatformFacts {
  std::string platform_id;
  std::string release;
  std::string machine;
};
// The running system's facts (uname).
PlatformFacts running_platform();
// "<display name> <release> (<machine>)", trimmed: darwin → macOS,
// win32 → Windows, linux → Linux, any other id as itself.
std::string platform_line(const PlatformFacts& facts);

// {to, subject, body, diagnostics_included}.
// The settings are read through `env`.
Json build_feedback_draft(bool include_diagnostics, const PlatformFacts& facts,
                          const platform::Env& env);

}  // namespace marrowkit::service
