#pragma once
// All-or-nothing placement of an import's wheel records, through the import
// journal of wheel/import_recovery.h.
//
// Steps, all under the records-directory lock that the caller holds:
//   1. a new token; destinations sorted as text;
//   2. each record through ledger_before_save, then written whole by the
//      atomic writer to `.<file>.import-<token>` beside its destination (a
//      full disk fails here, before any existing record is touched);
//   3. the journal ("holding", with the audit id) and the holding folder;
//   4. each existing destination moved into the holding folder;
//   5. the journal "renaming";
//   6. each temporary renamed over its destination;
//   7. the audit step (its answer is the placement's answer);
//   8. the journal "recorded";
//   9. the holding folder and the journal removed.
// A failure in steps 2 to 8 (any exception) puts everything back: the audit,
// when step 7 ran, is removed from the decision store first, then the
// records are put back as the recovery would for a journal in the same
// phase, and the journal goes; the failure then propagates. Should the
// put-back itself fail, the journal stays for the recovery at the next
// reading of all records, and the first failure propagates.
//
// Everything it writes, reads and stamps (the records, the holding folder,
// the import journal, the records' last save step, the put-back and the
// audit's removal) goes through the Env it is handed; the import journal and
// the put-back are the wheel's (wheel/import_recovery.h).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::imports {

struct PreparedRecord {
  std::filesystem::path destination;  // <records>/wheel_<TICKER>.json
  Json record;
};

// What the journal says of the import, for the issue a recovery of it
// registers: the stage's mode and source name.
struct ImportLabel {
  std::string kind;
  std::string source_name;
};

// `_place_all_or_nothing(prepared, record)`. `records_directory` is the
// folder of the destinations; `audit_id` the id of the audit `write_audit`
// appends.
Json place_all_or_nothing(const std::filesystem::path& records_directory,
                          std::vector<PreparedRecord> prepared, std::string_view audit_id,
                          const std::function<Json()>& write_audit, const ImportLabel& label,
                          const platform::Env& env);

}  // namespace marrowkit::imports
