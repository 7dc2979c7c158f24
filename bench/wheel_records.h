#pragma once
// The generated wheel records of the benchmarks: every record a wheel of
// puts and calls made in memory with the ledger's own lifecycle steps and
// event append, so it holds what the ledger would write, saved once.
// Header-only: every bench/*.cpp is its own program.
//
//   fs::path records = fresh_bench_folder(folder);   // pins the directories
//   std::vector<fs::path> files = write_wheel_records(200, 100);

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bench/bench_support.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/wheel/gate.h"
#include "marrowkit/wheel/lifecycle.h"
#include "marrowkit/wheel/record.h"
#include "marrowkit/wheel/store.h"

namespace marrowkit::bench::wheel_records {

namespace fs = std::filesystem;
namespace event_kind = wheel::event_kind;
using wheel::apply_call_away;
using wheel::apply_put_assignment;
using wheel::ASSIGNMENT_BASIS_DEFINITION;
using wheel::AssignmentResult;
using wheel::CALL_ASSIGNMENT_SOURCE;
using wheel::CallAwayResult;
using wheel::core_snapshot;
using wheel::ensure_account;
using wheel::EXPIRED_WORTHLESS;
using wheel::make_event;
using wheel::MANUAL_SOURCE;
using wheel::new_record;
using wheel::NewLeg;
using wheel::open_leg_at;
using wheel::open_option_leg;
using wheel::OpenOptionLegView;
using wheel::OPTION_MULTIPLIER;
using wheel::option_amount;
using wheel::provenance_or;
using wheel::record_path;
using wheel::sale_details;
using wheel::save_unlocked;
using wheel::select_option;
using wheel::settle_option;
using wheel::SettledPart;
using wheel::WheelRecord;

inline std::string ticker_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "BX%03d", i);
  return name;
}

// A wheel in 24 steps (by default), repeated: six puts (five expire, the last is
// assigned), six calls (five expire, the last is called away, completing the
// cycle); 100 events make four cycles and the start of a fifth. A longer
// cycle adds call pairs.
inline int cycle_length = 24;  // --cycle=N: a longer wheel per cycle (even, at least 24)

inline std::string_view kind_of_step(int step) {
  const int n = step % cycle_length;
  const int last = cycle_length - 1;
  if (n < 12)
    return n % 2 == 0 ? event_kind::sell_put
                      : (n == 11 ? event_kind::put_assigned : event_kind::expired_otm);
  if (n % 2 == 0) return event_kind::sell_call;
  return n == last ? event_kind::called_away : event_kind::expired_otm;
}

// The terms of every leg of the generated wheel.
inline const Decimal kStrike = Decimal::parse("47.5");
inline const Decimal kPremium = Decimal::parse("1.35");
inline const Decimal kOpeningFees = Decimal::parse("0.65");
inline constexpr std::int64_t kContracts = 1;
inline constexpr const char* kExpiry = "2025-12-19";

inline Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(JsonString(*text)) : Json(nullptr);
}

// A sale, as sell_option changes the record: the leg opens in the default
// account, dated `date`.
inline JsonObject sell(Json& record, std::string_view type, const std::string& date) {
  const std::string account = ensure_account(record, std::nullopt).id();
  WheelRecord(record).set_archived(false);
  NewLeg leg;
  leg.account_id = account;
  leg.type = std::string(type);
  leg.strike = kStrike;
  leg.premium = kPremium;
  leg.contracts = kContracts;
  leg.expiry = kExpiry;
  leg.opening_credit = option_amount(kPremium, kContracts, OPTION_MULTIPLIER);
  leg.opening_fees = kOpeningFees;
  leg.opened_at = Json(JsonString(date));
  leg.provenance = provenance_or(nullptr, MANUAL_SOURCE);
  JsonObject details = sale_details(open_option_leg(record, leg, std::nullopt, marrowkit::bench::bench_env()));
  details["policy"] = nullptr;
  details["policy_override_reason"] = nullptr;
  return details;
}

// The only open leg expires worthless, as expired settles it.
inline JsonObject expire(Json& record) {
  const std::size_t index = select_option(record, std::nullopt);
  const std::string type = OpenOptionLegView(open_leg_at(record, index)).type().value_or("");
  const SettledPart part = settle_option(record, std::nullopt, nullptr, Decimal(0), Decimal(0), std::nullopt, marrowkit::bench::bench_env());
  JsonObject details;
  details["option_id"] = part.option_id;
  details["account_id"] = part.account_id;
  details["contracts"] = part.contracts;
  details["type"] = type;
  details["settlement"] = EXPIRED_WORTHLESS;
  details["settlement_fees"] = "0";
  details["realized_option_pnl"] = app::decimal_text(part.net);
  return details;
}

// The open put is assigned on `date`, as assigned records it.
inline JsonObject assign(Json& record, const std::string& date) {
  const std::size_t index = select_option(record, std::nullopt, "put");
  const AssignmentResult result =
      apply_put_assignment(record, index, nullptr, Decimal(0), Json(JsonString(date)), nullptr, std::nullopt, std::nullopt, false, marrowkit::bench::bench_env());
  JsonObject details;
  details["option_id"] = result.settled.option_id;
  details["account_id"] = result.settled.account_id;
  details["lot_id"] = result.lot_id;
  details["contracts"] = result.settled.contracts;
  details["shares"] = result.shares;
  details["assignment_price"] = app::decimal_text(result.strike);
  details["assignment_fees"] = "0";
  details["raw_share_cost"] = app::decimal_text(result.cost);
  details["realized_option_pnl"] = app::decimal_text(result.settled.net);
  details["assigned_at"] = date;
  details["basis_definition"] = ASSIGNMENT_BASIS_DEFINITION;
  return details;
}

// The open call takes the shares away on `date`, as called_away records it;
// with no shares left the cycle completes.
inline JsonObject call_away(Json& record, const std::string& date) {
  const std::size_t index = select_option(record, std::nullopt, "call");
  const CallAwayResult result = apply_call_away(record, index, nullptr, Decimal(0), std::nullopt, std::nullopt, std::nullopt, std::nullopt, marrowkit::bench::bench_env());
  JsonObject details;
  details["option_id"] = result.settled.option_id;
  details["account_id"] = result.settled.account_id;
  details["contracts"] = result.settled.contracts;
  details["shares"] = result.shares;
  details["sale_price"] = app::decimal_text(result.strike);
  details["sale_fees"] = "0";
  details["raw_cost_removed"] = app::decimal_text(result.consumed.cost_removed);
  details["realized_option_pnl"] = app::decimal_text(result.settled.net);
  details["realized_stock_pnl"] = app::decimal_text(result.stock_pnl);
  details["basis_adjustment_removed"] = app::decimal_text(result.basis_adjustment_removed);
  details["lot_allocations"] = result.consumed.allocations;
  details["called_at"] = date;
  details["provenance"] =
      provenance_or(nullptr, CALL_ASSIGNMENT_SOURCE, result.settled.option_id);
  details["completed_cycle_id"] = text_or_null(result.completed_cycle_id);
  return details;
}

// One event of the wheel, made in memory the way the gate makes it: the core
// snapshot, the lifecycle step, then the one event with both snapshots.
inline void wheel_step(Json& record, int step, int day) {
  const std::string_view kind = kind_of_step(step);
  char text[16];
  std::snprintf(text, sizeof text, "2025-%02d-%02d", 1 + (day / 28) % 12, 1 + day % 28);
  const std::string date = text;
  Json before = core_snapshot(record);
  JsonObject details;
  if (kind == event_kind::sell_put)
    details = sell(record, "put", date);
  else if (kind == event_kind::sell_call)
    details = sell(record, "call", date);
  else if (kind == event_kind::put_assigned)
    details = assign(record, date);
  else if (kind == event_kind::called_away)
    details = call_away(record, date);
  else
    details = expire(record);
  make_event(record, kind, std::move(before), std::move(details), "bench-" + std::to_string(day),
             true, date, marrowkit::bench::bench_env());
}

// Empties `folder`, makes its data/ and product/ folders and pins them (and
// TZ=UTC) in the environment; returns the records folder.
inline fs::path fresh_bench_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  const fs::path records = folder / "data";
  fs::create_directories(records);
  fs::create_directories(folder / "product");
  marrowkit::bench::pin_folders(records, folder / "product");
  setenv("TZ", "UTC", 1);
  return records;
}

// The system's seams over the folders the benchmark pinned.
inline const platform::Env& pinned_env() { return marrowkit::bench::bench_env(); }

// Writes `tickers` records (BX000, BX001, ...) of `events` wheel steps each
// into the pinned records folder, under their locks; returns their paths.
inline std::vector<fs::path> write_wheel_records(int tickers, int events) {
  const platform::Env env = pinned_env();
  std::vector<fs::path> files;
  for (int t = 0; t < tickers; ++t) {
    const std::string ticker = ticker_name(t);
    const fs::path path = record_path(ticker, env);
    auto lock = storage::state_lock(path.parent_path(), env);
    auto record_lock = storage::file_lock(path, env);
    Json record = new_record(ticker);
    for (int e = 0; e < events; ++e) wheel_step(record, e, e);
    save_unlocked(record, path, marrowkit::bench::bench_env());
    files.push_back(path);
  }
  return files;
}

}  // namespace marrowkit::bench::wheel_records
