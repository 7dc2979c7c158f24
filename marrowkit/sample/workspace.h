#pragma once
// The sample workspace: one demonstration wheel position on the made-up
// ticker DEMO-CO, seeded into a new, empty workspace so the control room has
// something to show — 300 shares and a covered call that was sold and then
// rolled (bought back and replaced in one event).
//
// The position is written through the wheel ledger's own operations (own,
// sell_call, scenario_context, roll_option), exactly as a user's entries
// would be, and carries the sample tag `provenance` {"source": "sample"} on
// the record itself and on each of its share lots and open legs. Every
// export leaves tagged records out (`sample_tickers`, `record_is_sample`);
// only the record's top-level tag decides.
//
// Seeding is all or nothing:
//   - every date is checked before anything is written (a seed day far
//     enough back that the replacement call would expire in the past is
//     refused up front, not half-way through);
//   - the record is tagged from its very first write (a tagged, still empty
//     record is written first and the operations then build on it), so no
//     untagged sample figures ever sit on disk, not even for a moment;
//   - when any later step fails (a refusal of an operation, an
//     operating-system error, the tagging or the marker), the partly written
//     record is removed again — only when it is still the very record this
//     seeding created — and the error reaches the caller. A failed seed
//     therefore leaves neither a record nor a marker behind, and the next
//     attempt starts afresh.
//
// Files written:
//   <records>/wheel_DEMO-CO.json         through the wheel ledger (the first,
//                                        tagged write; the operations' saves;
//                                        the final tagging write), and removed
//                                        again when seeding fails;
//   <product>/sample-seeded.json         the seed marker {ticker, seeded_on}.
// Locks:
//   first write and removal              records-directory lock, then the
//                                        record's lock (the wheel lock order);
//   each operation                       the wheel gate's locks, one at a time;
//   tagging                              the record's lock only;
//   marker                               the marker's own lock.
// No lock is held across two steps, and none is taken inside another
// component's lock. `sample_tickers` and `workspace_has_records` take no
// locks (a damaged file they meet is quarantined by the safe load).
//
// Its own reads and writes (the first tagged write, the tagging, the marker,
// the removal, the look at the workspace), their locks and the wheel
// ledger's operations it calls go through the Env each entry is handed; the
// default seed day and the expiry checks use the local today of its clock.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "marrowkit/platform/clock.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/json_io.h"

namespace marrowkit::sample {

// ------------------------------------------------------------------ constants

inline constexpr std::string_view SAMPLE_TICKER = "DEMO-CO";
inline constexpr std::string_view SAMPLE_SOURCE = "sample";  // SAMPLE_PROVENANCE = {"source": "sample"}
inline constexpr std::string_view SEED_MARKER = "sample-seeded.json";

// The scenario (amounts as the decimal text the operations receive).
namespace sample {
inline constexpr int SHARES = 300;
inline constexpr std::string_view RAW_BASIS = "21.50";
inline constexpr std::string_view CALL_STRIKE = "22.00";
inline constexpr std::string_view CALL_CREDIT = "0.60";
inline constexpr int CONTRACTS = 3;
inline constexpr int DAYS_TO_EXPIRY = 5;
inline constexpr std::string_view CLOSE_DEBIT_PER_SHARE = "0.10";
inline constexpr std::string_view ROLL_STRIKE = "23.00";
inline constexpr std::string_view ROLL_CREDIT = "0.80";
inline constexpr int ROLL_DAYS_ADDED = 30;
}  // namespace sample

// {"source": "sample"}.
Json sample_provenance();

// ------------------------------------------------------------------ sentences

inline constexpr std::string_view WORKSPACE_NOT_EMPTY_MESSAGE =
    "This workspace already has records; the sample is only seeded into an empty one.";
inline constexpr std::string_view FOREIGN_SAMPLE_RECORD_MESSAGE =
    "A record for DEMO-CO exists that the sample did not write; leaving it alone.";
// "The sample could not be written: {sentence}"
inline constexpr std::string_view SAMPLE_NOT_WRITTEN_PREFIX = "The sample could not be written: ";
inline constexpr std::string_view SAMPLE_VANISHED_MESSAGE =
    "The sample record vanished while it was being tagged.";
inline constexpr std::string_view ALREADY_PRESENT_REASON = "already present";
// The seed day given by a caller is not a calendar date (a caller's mistake).
inline constexpr std::string_view INVALID_SEED_DAY_MESSAGE = "The seed day is not a valid calendar date.";
// Printed by the maintenance flag when seeding failed for another reason
// than a refusal: "The sample could not be seeded: <what happened>".
inline constexpr std::string_view SEED_FAILED_PREFIX = "The sample could not be seeded: ";

// "The sample could not be written: <sentence>"
std::string sample_not_written_message(std::string_view sentence);

// The sample may not, or cannot, be seeded. Carries one sentence.
class SampleWorkspaceError : public std::runtime_error, public KindedError {
 public:
  explicit SampleWorkspaceError(const std::string& sentence) : std::runtime_error(sentence) {}
  std::string message() const { return what(); }
  const char* kind() const noexcept override { return "SampleWorkspaceError"; }
};

// ----------------------------------------------------------------- interface

// `seed_sample_workspace(today, force)`: seeds DEMO-CO and answers the seed
// report {seeded: true, ticker: "DEMO-CO", seeded_on: "YYYY-MM-DD"}, or
// {seeded: false, ticker: "DEMO-CO", reason: "already present"} when a
// sample record for DEMO-CO exists (with or without force). Raises
// SampleWorkspaceError:
//   - the workspace holds records and `force` is false;
//   - an untagged DEMO-CO record exists (with force too; it stays untouched);
//   - an operation refused ("The sample could not be written: <sentence>"),
//     the dates included (checked before the first write);
//   - the record vanished before the tagging.
// Operating-system errors reach the caller unchanged. On every failure after
// the first write, the partly written record is removed before the error is
// raised. `today` is the seed day (default: the local today of `env`'s
// clock); the first call expires 5 days after it and its replacement 30
// days after that. The operations' events are dated the local day of
// recording.
Json seed_sample_workspace(std::optional<platform::Date> today, bool force,
                           const platform::Env& env);

// `sample_tickers()`: the tickers whose wheel record is a sample record.
// Empty when the records directory does not exist.
std::set<std::string> sample_tickers(const platform::Env& env);

// record_is_sample: the record's top-level `provenance` is an object whose
// `source` is "sample" (tags on lots and legs are not consulted).
bool record_is_sample(const Json& record);

// `workspace_has_records()`: any `wheel_*.json` file in the records directory
// (whatever it holds), or a non-empty `records` (or `trades`) list in
// `journal.json`. Crypto records and the decision store do not count.
bool workspace_has_records(const platform::Env& env);

// `marker_path()`: <product directory>/sample-seeded.json.
std::filesystem::path marker_path(const platform::Env& env);

// ------------------------------------------------------------ launcher hooks

// The launcher's first-launch seeding: when there is no seed marker and the
// workspace has no records, seeds the sample (default seed day) and answers
// the report; otherwise answers nothing. A refusal (SampleWorkspaceError) is
// logged as "event=sample_seed_skipped reason=<sentence>" and answered as
// nothing, so the launch goes on. Operating-system errors reach the caller.
std::optional<Json> seed_sample_on_first_launch(const platform::Env& env);

// The maintenance flag `--seed-sample [--force]`: seeds, prints the report
// to `out` as one line of JSON (keys in report order, ", " and ": " between
// members, a final line break) and answers exit status 0. A refusal prints its sentence on `err`
// and answers 1; any other failure prints SEED_FAILED_PREFIX and what
// happened on `err` and answers 1.
int run_seed_sample(std::ostream& out, std::ostream& err, bool force, const platform::Env& env);

}  // namespace marrowkit::sample
