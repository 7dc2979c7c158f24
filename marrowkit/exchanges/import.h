#pragma once
// Crypto exchange imports: the six exchanges, the fetch of an account's
// trades, deposits and withdrawals since the last confirmed fetch into a
// staged preview, and the confirmation of a stage into the crypto ledger.
//
// - Nothing is recorded before a staged preview is confirmed. Every event
//   carries a stable key (`<id>:trade:<trade id>`, `<id>:deposit:<id>`,
//   `<id>:withdrawal:<id>`, a split-off fee adding ":fee") that becomes the
//   ledger's mutation id, so a refetch or a repeated confirmation records
//   nothing twice. A swap is two ledger events, `<key>:out` (the sale of the
//   coin given up) and `<key>:in` (the purchase of the coin received); it
//   counts as recorded only when both exist, so a leg missing after a crash
//   is written at the next confirmation.
// - A fetch is an origin of the one import road: its events, with their
//   statuses against the crypto ledger, go through the import entry
//   (imports::preview_import with LedgerRows), which writes the stage once
//   naming this origin (`origin: "exchange"`, left out of the answer), and
//   a confirmation is the one import confirmation with this origin handed
//   in (exchange_import_origin), which the service finds by that name in its
//   table of origins: it places the events in the crypto ledger and, when
//   nothing was left waiting, moves the exchange's cursor. A crypto stage
//   written before stages named their origin is read as this origin's where
//   the service wires the origins.
// - Stages are `<product data dir>/crypto-import-staging/<stage id>.json` in
//   the import road's one stage form (imports/stage.h), without a version
//   field: written atomically under their own lock, which the sweep before
//   a preview takes too, read under it, expiring 24 hours after their
//   `created_at`, a damaged one isolated with a recovery issue. A stage's id
//   is the 32 lower-case hex digits of a version-4 UUID (no hyphens); an id
//   of any other form is "not found" before any file is touched.
// - The connector's cursor file (`connectors/<id>.json`) holds {since: epoch
//   ms}; it moves only when a confirmation ends with nothing left waiting.
// - A trade listing that reaches the page cap with a full last page ends the
//   reading there: the fetch stages what happened up to the newest trade it
//   read (later trades and transfers are left out), its next cursor starts
//   just after that, and the preview says that more remains and about how
//   many fetches it may take. A transfer list the exchange may have cut
//   fails the fetch with a sentence; nothing is staged and the cursor stays.
// - Fetches and confirmations run on request threads; no lock is held
//   during a fetch; each ledger write takes the ledger's own locks.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowkit/app/credential_store.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/exchanges/client.h"
#include "marrowkit/imports/origin.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::exchanges {

struct ExchangeSpec {
  std::string id;
  std::string name;
  std::string client_class_id;
  std::vector<std::string> secret_fields = {"api_key", "api_secret"};
  core::JsonObject options = {};
  bool trades_per_market = false;
};

// The six exchanges in table order.
const std::vector<ExchangeSpec>& exchange_specs();
// The spec of that id, or null.
const ExchangeSpec* find_exchange(std::string_view exchange_id);

inline constexpr std::array<std::string_view, 14> FIAT = {"AUD", "CAD", "CHF", "CZK", "DKK", "EUR", "GBP",
                                                          "HUF", "JPY", "NOK", "PLN", "RON", "SEK", "USD"};
inline constexpr std::array<std::string_view, 2> USD_STABLECOINS = {"USDT", "USDC"};
inline constexpr int TRADE_PAGE_LIMIT = 100;
inline constexpr int MAX_TRADE_PAGES = 200;
inline constexpr std::array<std::string_view, 5> STATUSES = {"valid", "duplicate", "needs_input", "invalid",
                                                             "unsupported"};
inline constexpr int STAGE_TTL_HOURS = 24;
inline constexpr std::string_view STAGING_FOLDER = "crypto-import-staging";
inline constexpr std::string_view BYBIT_EU_HOST = "api.bybit.eu";
// The name an exchange fetch's stages give their origin.
inline constexpr std::string_view IMPORT_ORIGIN_NAME = "exchange";

bool is_fiat(std::string_view code);

// features.connectors, features.crypto and connector_switches[id] all on
// (settings read afresh through `env` when none are given).
bool crypto_exchange_enabled(std::string_view exchange_id, const core::JsonObject* settings,
                             const platform::Env& env);

// The private key as one keystore line "LABEL:body"; InvalidValueError with
// the paste sentence when there is no PEM block, the PEM sentence when its
// body is not base64.
std::string pem_to_line(std::string_view pem);
// The PEM block of a keystore line (text that already is PEM is kept).
std::string pem_from_line(std::string_view line);

// The id, or FinancialValidationError "Crypto import preview was not found."
// on `stage_id`.
std::string validate_stage_id(std::string_view stage_id, const platform::Env& env);

// What one fetch read.
struct ExchangeActivity {
  std::vector<ExchangeTrade> trades;
  std::vector<ExchangeTransfer> deposits;
  std::vector<ExchangeTransfer> withdrawals;
  // The listings the client's capability table says it cannot give
  // ("deposits", "withdrawals"): the preview says they were not read.
  std::vector<std::string> unread;
  // Kinds of activity listed beside the transfers but not read.
  std::vector<std::string> unread_types;
  // Set when a trade listing reached the page cap with a full last page: the
  // time (epoch ms) up to which every listing was read; what lies after it
  // is left to the next fetch.
  std::optional<std::int64_t> read_through;
};

// A staged event (fields as the stage file holds them).
struct CryptoImportEvent {
  std::string key, kind, symbol, date;
  std::string quantity, price, fees, cost_total;
  std::string venue, status = "valid", message;
  std::string direction, counter_symbol, counter_quantity, suggested_value;  // swaps only
  std::string time;  // the ISO time it sorts by (not stored)
  core::Json to_json() const;
};

// The events of a fetch and the notices the preview shows beside them.
struct MappedEvents {
  std::vector<CryptoImportEvent> events;
  std::vector<std::string> notices;
};

// Building blocks, in call order.
// The client paces and signs on `clock`.
std::unique_ptr<ExchangeClient> make_client(const ExchangeSpec& spec, const std::map<std::string, std::string>& credentials,
                                            const ExchangeClientLoader& loader, const platform::Clock& clock);
// The crypto ledger (the coins it holds) is read through `env`.
ExchangeActivity fetch_activity(ExchangeClient& client, std::optional<std::int64_t> since, const ExchangeSpec& spec,
                                int page_limit, int max_pages,
                                const platform::Env& env);
MappedEvents to_crypto_events(std::string_view exchange_id, const ExchangeActivity& activity);
// Statuses against the ledger (read through `env`), then the stage written
// through the import entry (created at `now`, expired stages swept against
// it); answers the stage.
// Every event keeps copies of its coin's lots, so a coin's record grows with
// the square of its events: an event that would take the record past what
// can be opened again (imports/record_size.h, estimated from the lots the
// record and the staged events give it) is left out with every later event
// of that coin, a notice names the coin, and `left_from` (when given) gets
// the time (epoch ms) of the first event left out, from which the next
// fetch reads again. When none of a coin's events fits, they are staged
// `invalid`, saying so.
core::JsonObject preview_crypto_events(std::vector<CryptoImportEvent> events, std::string_view source,
                                 platform::SysTime now, const std::vector<std::string>& notices,
                                 const platform::Env& env,
                                 std::optional<std::int64_t>* left_from = nullptr);

// The markets a per-market exchange is asked for (see fetch_activity).
std::vector<std::string> markets_to_ask(const std::vector<ExchangeMarket>& markets,
                                        const std::map<std::string, std::string>& balance_totals,
                                        const std::vector<std::string>& other_coins);

// Fetch end to end: ConnectorOff, ConnectorNotConfigured, ConnectorError.
// Everything is timed by `clock` (the client's pacing and signatures, the
// cursor's and the stage's stamps). `page_limit`: trades asked per request;
// `max_pages`: requests per listing. The settings and the crypto ledger are
// read through `env`.
core::JsonObject fetch_crypto_preview(std::string_view exchange_id, app::CredentialStore& credentials,
                                const ExchangeClientLoader& loader, const platform::Clock& clock,
                                int page_limit, int max_pages,
                                const platform::Env& env);

// The exchange fetch's origin for the import confirmation (imports/origin.h):
// its `place` checks the request's exchange (ConnectorOff when it is off,
// OTHER_EXCHANGE_MESSAGE when the stage is another's) and the stage's
// lifetime at the request's moment (an expired stage is removed), then walks
// the events into the crypto ledger, the request's entered values standing
// for the costs asked; `after_placed` writes the stage's next cursor, stamped
// with the request's moment.
const imports::ImportOrigin& exchange_import_origin();

// The stored stage of that id, read under its lock; refused as
// validate_stage_id refuses when it is missing or unreadable.
core::Json read_crypto_stage(std::string_view stage_id, const platform::Env& env);

// The stage file of a checked id.
std::filesystem::path stage_path(std::string_view stage_id, const platform::Env& env);

}  // namespace marrowkit::exchanges
