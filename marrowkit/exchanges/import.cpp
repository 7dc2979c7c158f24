/*
 * Brings exchange activity into the crypto ledger in two steps, a fetch and a confirmation. The
 * fetch reads transfers and trades from the saved cursor on, maps them to events, runs these in
 * time order against the ledger's holdings and writes a stage with a proposed next cursor. The
 * confirmation walks the stage, takes the values the user entered and records each event under an
 * id derived from its key. Those ids let a repeated fetch or confirmation recognise what is
 * already in the ledger. Pending transfers, a reached page cap and full coin records each hold the
 * proposed cursor back.
 */
#include "marrowkit/exchanges/import.h"

#include <algorithm>
#include <regex>
#include <set>

#include "marrowkit/app/settings.h"
#include "marrowkit/app/validation.h"
#include "marrowkit/connectors/common.h"
#include "marrowkit/connectors/connector.h"
#include "marrowkit/connectors/cursor_store.h"
#include "marrowkit/connectors/framework.h"
#include "marrowkit/connectors/messages.h"
#include "marrowkit/core/decimal.h"
#include "marrowkit/core/errors.h"
#include "marrowkit/core/ids.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/text.h"
#include "marrowkit/crypto/ledger.h"
#include "marrowkit/exchanges/messages.h"
#include "marrowkit/imports/messages.h"
#include "marrowkit/imports/preview.h"
#include "marrowkit/imports/stage.h"
#include "marrowkit/imports/record_size.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/storage/directories.h"
#include "marrowkit/storage/primitives.h"
#include "marrowkit/storage/stage_store.h"
#include "marrowkit/platform/fs.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::exchanges {

namespace fs = std::filesystem;
using connectors::ConnectorError;
using connectors::join_fields;

namespace {

std::string fill(std::string_view pattern, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string text(pattern);
  // Placeholders are filled in the order given, each in the text left by the ones before it.
  for (const auto& [name, value] : values) text = replace_placeholder(text, name, value);
  return text;
}

// The absolute value of decimal text; missing or unreadable text is 0.
Decimal amount_of(std::string_view text) {
  // The sign is dropped because an event's kind carries its direction: "-0.5" and "0.5" both give
  // 0.5. Callers test is_zero() and so treat a missing, unreadable and zero amount alike.
  Decimal value;
  if (Decimal::try_parse(trim(text), value) != Decimal::ParseStatus::ok) return Decimal(0);
  return value.abs();
}

std::string plain(const Decimal& value) {
  // Zero gets one spelling whatever its number of decimals, so "0.000" is staged as "0".
  if (value.is_zero()) return "0";
  return connectors::number_text(value.to_string());
}

bool is_stablecoin(std::string_view code) {
  return std::find(USD_STABLECOINS.begin(), USD_STABLECOINS.end(), code) != USD_STABLECOINS.end();
}

std::string day_of(const std::string& moment) {
  if (moment.empty()) return "";
  // The day is the local one, which can differ from the date written in the moment. Text that
  // cannot be read as a moment keeps its first ten characters, so "2024-05-01 noon" gives
  // "2024-05-01". An empty moment stays empty, and the confirmation then records the event without
  // a day.
  try {
    return platform::iso_date(app::local_day(moment));
  } catch (const InvalidValueError&) {
    return moment.substr(0, std::min<std::size_t>(10, moment.size()));
  }
}

std::string failed_message(std::string_view type) { return fill(EXCHANGE_FAILED_MESSAGE, {{"{type}", std::string(type)}}); }

// Runs one call of the client with its failures as ConnectorError.
template <typename Call>
auto exchange_call(Call&& call) -> decltype(call()) {
  // Handlers are tried in order. A ConnectorError already carries its final sentence and must pass
  // unchanged before the general handler could rename it; an ExchangeError is named by its own
  // kind.
  try {
    return call();
  } catch (const ConnectorError&) {
    throw;
  } catch (const ExchangeError& error) {
    // The exchange's own failure types; any other failure (the program's
    // own classes among them) is named by the general one.
    throw ConnectorError(failed_message(error.kind()));
  } catch (const std::exception&) {
    throw ConnectorError(failed_message("ExchangeError"));
  }
}

// --------------------------------------------------------------- stage files

// Crypto stages: the import road's one form, in their own folder, without a
// version field, under ids of 32 hex digits (no hyphens); read and written
// through `env`.
constexpr imports::StageFolder CRYPTO_STAGES{STAGING_FOLDER, STAGE_NOT_FOUND_MESSAGE, false,
                                              storage::StageIdShape::uuid_v4_hex};

storage::StageStore stages(const platform::Env& env) { return imports::stage_store(CRYPTO_STAGES, env); }

// --------------------------------------------------------------- the ledger

struct CoinState {
  // ids holds the mutation ids the ledger already has. holding starts at the ledger's quantity and
  // then moves with each staged event, so later events are judged against what the earlier ones
  // leave.
  std::set<std::string> ids;
  Decimal holding;
  // The record's size as the staged events would grow it (see
  // grows_past_limit): its lots, and its file's bytes at most.
  std::uint64_t lots = 0;
  // Starts at the size of the file on disk and then grows by estimates, not by measured writes.
  std::uint64_t bytes = 0;
  bool full = false;        // an event of the coin did not fit: none after it is staged
  // Tells a coin whose record took some events, so that the rest can wait, from one whose record
  // takes none at all.
  std::size_t placed = 0;   // events of the coin that fit
};

// Upper bounds of what one event adds to a coin's record: each copy of a lot
// (an event keeps one copy of the lots before it and one after), and the
// event's own fields. A lot with a long trade key takes some 480 bytes.
constexpr std::uint64_t STORED_LOT_BYTES = 640;
constexpr std::uint64_t STORED_EVENT_BYTES = 2048;

// Reads one coin's starting point from the ledger. A symbol the ledger refuses and a coin without
// a record both give the empty state: no ids, holding 0, no lots and no bytes. A sale of such a
// coin is then an overspend, and a purchase starts from nothing.
CoinState ledger_coin(std::string_view symbol, const platform::Env& env) {
  CoinState state;
  std::optional<JsonObject> record;
  try {
    record = crypto::raw_state(symbol, env);
  } catch (const InvalidValueError&) {
    return state;
  }
  if (!record) return state;
  state.lots = crypto::CryptoRecordView(*record).lots_or_empty().size();
  const platform::EntryInfo file =
      env.fs->entry_info(storage::records_dir(env) / ("crypto_" + std::string(symbol) + ".json"), false);
  // Without a regular file the size stays 0, and the growth estimate counts from there.
  if (file.kind == platform::EntryKind::regular) state.bytes = file.size;
  Decimal quantity;
  if (read_decimal_value(find_member(*record, "quantity"), quantity) == FieldProblem::none) state.holding = quantity;
  for (const Json& event : crypto::CryptoRecordView(*record).events_or_empty()) {
    if (!event.is_object()) continue;
    // The confirmation records events under their stage key, with ":out" and ":in" added for the
    // halves of a swap. Finding such an id here is how a repeated fetch learns that an event is a
    // duplicate.
    auto id = find_string(event.as_object(), "mutation_id");
    if (id && !id->empty()) state.ids.insert(std::string(*id));
  }
  return state;
}

// For messages only: a holding below zero is shown as "0".
std::string holding_text(const Decimal& holding) { return holding.sign() > 0 ? plain(holding) : "0"; }

// The legs of a swap: (coin given up, its quantity), (coin received, its quantity).
struct SwapLegs {
  std::string given, received;
  std::string given_quantity, received_quantity;
};

// The stage describes a swap from the side of the market's base coin. Buying ETH on ETH/BTC has
// direction "in", so BTC with the counter quantity is given and ETH is received. Any other
// direction counts as "out" and gives up the base coin.
SwapLegs swap_legs(const JsonObject& event) {
  const std::string symbol(find_string(event, "symbol").value_or(""));
  const std::string counter(find_string(event, "counter_symbol").value_or(""));
  const std::string quantity(find_string(event, "quantity").value_or(""));
  const std::string counter_quantity(find_string(event, "counter_quantity").value_or(""));
  if (find_string(event, "direction").value_or("") == "in") return {counter, symbol, counter_quantity, quantity};
  return {symbol, counter, quantity, counter_quantity};
}

JsonObject summary_of(const JsonArray& events) {
  JsonObject summary;
  // Each known status starts at 0 and so appears in the summary even without events. A status
  // outside STATUSES is not counted.
  for (auto status : STATUSES) summary[status] = 0;
  for (const Json& event : events) {
    const std::string status = text_or_empty(event.as_object(), "status");
    if (summary.contains(status)) summary[status] = summary[status].as_int64() + 1;
  }
  return summary;
}

// Reads the shape that after_placed() saves: {"cursor": {"since": N}}, N in milliseconds. Without
// a usable number the answer is empty, and the fetch then sets no lower bound of its own.
std::optional<std::int64_t> cursor_since(const JsonObject& cursor_file) {
  const Json* cursor = find_member(cursor_file, "cursor");
  if (!cursor || !cursor->is_object()) return std::nullopt;
  const Json* since = find_member(cursor->as_object(), "since");
  if (!since) return std::nullopt;
  // A JSON number can be held as signed or unsigned, so both forms are accepted; text and
  // fractions are not.
  if (since->is_int64()) return since->as_int64();
  if (since->is_uint64()) return static_cast<std::int64_t>(since->as_uint64());
  return std::nullopt;
}

}  // namespace

// =================================================================== specs

const std::vector<ExchangeSpec>& exchange_specs() {
  // The first member, the id, is also the prefix of event keys and the name of the cursor store.
  // Changing it for an exchange in use would make events already recorded look new and leave its
  // saved cursor behind. The list is built once and not changed afterwards, so the pointers given
  // out by find_exchange() stay valid.
  static const std::vector<ExchangeSpec> specs = {
      {"coinbase", "Coinbase", "coinbase"},
      {"kraken", "Kraken", "kraken"},
      {"bybit_eu", "Bybit EU", "bybit", {"api_key", "api_secret"}, JsonObject{{"hostname", BYBIT_EU_HOST}}, true},
      {"okx_eea", "OKX (EEA)", "myokx", {"api_key", "api_secret", "password"}, {}, true},
      {"cryptocom", "Crypto.com Exchange", "cryptocom", {"api_key", "api_secret"}, {}, true},
      {"revolut_x", "Revolut X", "revolutx", {"api_key", "private_key"}, {}, true},
  };
  return specs;
}

const ExchangeSpec* find_exchange(std::string_view exchange_id) {
  for (const auto& spec : exchange_specs())
    if (spec.id == exchange_id) return &spec;
  return nullptr;
}

bool is_fiat(std::string_view code) { return std::find(FIAT.begin(), FIAT.end(), code) != FIAT.end(); }

bool crypto_exchange_enabled(std::string_view exchange_id, const JsonObject* settings, const platform::Env& env) {
  // Must live as long as the function, because settings may point to it and the view below reads
  // through that pointer. Settings passed by the caller are used as they are; null loads the
  // stored ones.
  JsonObject loaded;
  if (!settings) {
    loaded = app::load_settings(env);
    settings = &loaded;
  }
  const app::SettingsView switches(*settings);
  return switches.feature_on("connectors") && switches.feature_on("crypto") &&
         switches.connector_switch_on(exchange_id);
}

// =================================================================== keys

std::string pem_to_line(std::string_view pem) {
  // The \1 makes the END label repeat the BEGIN label. The first complete block is used, and text
  // around it is ignored.
  static const std::regex block("-----BEGIN ([A-Z0-9][A-Z0-9 ]*)-----([\\s\\S]*?)-----END \\1-----");
  const std::string text(pem);
  std::smatch found;
  if (!std::regex_search(text, found, block)) throw InvalidValueError(std::string(PASTE_WHOLE_KEY_MESSAGE));
  std::string body;
  for (char c : found[2].str())
    if (!is_ascii_space(c)) body.push_back(c);
  // Whole groups of four characters, the last one padded: "QUJD" and "QUI=" pass, "QUI" does not.
  // Header lines inside a block, as in "Proc-Type: 4,ENCRYPTED", fail here because of the colon.
  static const std::regex base64("^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$");
  if (body.empty() || !std::regex_match(body, base64)) throw InvalidValueError(std::string(NOT_PEM_MESSAGE));
  // The label travels with the body, as in "EC PRIVATE KEY:QUJD", so that pem_from_line() can
  // rebuild the same kind of block.
  return found[1].str() + ":" + body;
}

// Rebuilds the block from what pem_to_line() made. Text that already begins as a PEM block is
// returned untouched, and a body without a label is taken as "PRIVATE KEY".
std::string pem_from_line(std::string_view line) {
  const std::string_view lead = trim_view(line);
  if (lead.starts_with("-----BEGIN ")) return std::string(line);
  std::string label = "PRIVATE KEY";
  std::string body(lead);
  // Base64 has no colon, so the first one can only end the label.
  if (auto colon = body.find(':'); colon != std::string::npos) {
    label = body.substr(0, colon);
    body = body.substr(colon + 1);
  }
  std::string out = "-----BEGIN " + label + "-----\n";
  // The body is broken into lines of at most 64 characters: 100 characters give one line of 64 and
  // one of 36.
  for (std::size_t at = 0; at < body.size(); at += 64) out += body.substr(at, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

std::string validate_stage_id(std::string_view stage_id, const platform::Env& env) {
  static_cast<void>(stages(env).path(stage_id));  // refuses an id of another form
  return std::string(stage_id);
}

fs::path stage_path(std::string_view stage_id, const platform::Env& env) { return stages(env).path(stage_id); }

// =================================================================== events

Json CryptoImportEvent::to_json() const {
  JsonObject out{{"key", key},         {"kind", kind},     {"symbol", symbol}, {"date", date},
                 {"quantity", quantity}, {"price", price}, {"fees", fees},     {"cost_total", cost_total},
                 {"venue", venue},     {"status", status}, {"message", message}};
  // The counter fields exist on swaps alone. The event's time is not written for any kind, so
  // sorting and the choice of where the next fetch starts have to be done before this point; the
  // stage keeps just the order and the day.
  if (kind == "swap") {
    out["direction"] = direction;
    out["counter_symbol"] = counter_symbol;
    out["counter_quantity"] = counter_quantity;
    out["suggested_value"] = suggested_value;
  }
  return out;
}

// =================================================================== client

std::unique_ptr<ExchangeClient> make_client(const ExchangeSpec& spec, const std::map<std::string, std::string>& credentials,
                                            const ExchangeClientLoader& loader, const platform::Clock& clock) {
  std::shared_ptr<const ExchangeLibrary> library;
  // An empty loader, a loader that throws LibraryMissing and one that returns null all end in the
  // same message below.
  try {
    if (loader) library = loader();
  } catch (const LibraryMissing&) {
    library = nullptr;
  }
  if (!library) throw ConnectorError(std::string(LIBRARY_MISSING_MESSAGE));
  ClientConfig config{.clock = clock};
  // Hands over a credential only if the spec lists that field, so a stored value the exchange does
  // not use does not reach its client.
  auto field = [&](std::string_view name) -> std::optional<std::string> {
    const auto& fields = spec.secret_fields;
    if (std::find(fields.begin(), fields.end(), name) == fields.end()) return std::nullopt;
    auto it = credentials.find(std::string(name));
    if (it == credentials.end()) return std::nullopt;
    return it->second;
  };
  config.api_key = field("api_key").value_or("");
  config.rate_limit = true;
  // Secret and password stay unset when absent, which a client can tell from an empty text; the
  // API key becomes "" instead.
  config.secret = field("api_secret");
  if (auto key = field("private_key")) config.private_key = pem_from_line(*key);
  config.password = field("password");
  for (const auto& option : spec.options) config.options[option.key()] = option.value();
  // The library was found above, so LibraryMissing now means that it has no client under this
  // class id, and the message names the exchange.
  try {
    return library->create(spec.client_class_id, config);
  } catch (const LibraryMissing&) {
    throw ConnectorError(fill(CLIENT_MISSING_MESSAGE, {{"{name}", spec.name}}));
  } catch (const ExchangeError& error) {
    throw ConnectorError(failed_message(error.kind()));
  }
}

// Picks the markets worth a request, since asking each listed one would take far too many. The
// coins are those with a non-zero balance plus other_coins, without fiat. With coins BTC and ETH
// and the spot markets BTC/EUR, ETH/BTC and ETH/EUR, where EUR is in FIAT, the answer is BTC/EUR,
// ETH/BTC, ETH/EUR: ETH/BTC is found under BTC and not taken again under ETH.
std::vector<std::string> markets_to_ask(const std::vector<ExchangeMarket>& markets,
                                        const std::map<std::string, std::string>& balance_totals,
                                        const std::vector<std::string>& other_coins) {
  std::set<std::string> coins;
  for (const auto& [currency, total] : balance_totals) {
    const std::string code = ascii_upper(currency);
    if (!amount_of(total).is_zero() && !is_fiat(code)) coins.insert(code);
  }
  for (const auto& coin : other_coins) {
    const std::string code = ascii_upper(coin);
    if (!code.empty() && !is_fiat(code)) coins.insert(code);
  }
  std::vector<std::string> quotes(FIAT.begin(), FIAT.end());
  quotes.insert(quotes.end(), USD_STABLECOINS.begin(), USD_STABLECOINS.end());
  // Sorted quotes, the sorted set of coins and the sorted swaps make the order of requests the
  // same for the same input.
  std::sort(quotes.begin(), quotes.end());

  std::set<std::string> listed;
  // Symbols with a colon carry a settlement part, as in "BTC/USDT:USDT", and are left out together
  // with those not marked as spot.
  for (const auto& market : markets)
    if (market.spot && market.symbol.find(':') == std::string::npos) listed.insert(market.symbol);
  std::vector<std::string> asked;
  std::set<std::string> taken;
  // A symbol is taken once and only if the exchange lists it, so the loops below may offer made-up
  // pairs freely.
  auto take = [&](const std::string& symbol) {
    if (listed.contains(symbol) && taken.insert(symbol).second) asked.push_back(symbol);
  };
  for (const auto& coin : coins) {
    for (const auto& quote : quotes)
      if (quote != coin) take(coin + "/" + quote);
    // The coin's other markets: swaps with another coin, in either direction
    // when the other side is a coin (a stablecoin quote is taken above).
    std::vector<std::string> swaps;
    for (const auto& market : markets) {
      if (!listed.contains(market.symbol)) continue;
      const std::string base = ascii_upper(market.base), quote = ascii_upper(market.quote);
      if (is_fiat(base) || is_fiat(quote)) continue;
      // A held stablecoin counts here only as the base. As the quote it would pull in each listed
      // market priced in it, for coins the user may never have had.
      if (base == coin || (quote == coin && !is_stablecoin(coin))) swaps.push_back(market.symbol);
    }
    std::sort(swaps.begin(), swaps.end());
    for (const auto& symbol : swaps) take(symbol);
  }
  return asked;
}

namespace {

// The market's trades from `since`, oldest first; the time of the newest
// trade read when the page cap ended the reading with a full last page.
std::optional<std::int64_t> page_trades(ExchangeClient& client, const std::optional<std::string>& symbol,
                                        std::optional<std::int64_t> since, int page_limit, int max_pages,
                                        const ExchangeSpec& spec, std::set<std::string>& seen,
                                        std::vector<ExchangeTrade>& out) {
  std::optional<std::int64_t> cursor = since;
  for (int page = 1; page <= max_pages; ++page) {
    const auto trades = exchange_call([&] { return client.fetch_my_trades(symbol, cursor, page_limit); });
    std::optional<std::int64_t> newest;
    for (const auto& trade : trades) {
      // The set is shared by all markets of a fetch, so a trade that comes on two pages or in two
      // listings is kept once.
      if (seen.insert(trade.id).second) out.push_back(trade);
      if (trade.timestamp && (!newest || *trade.timestamp > *newest)) newest = trade.timestamp;
    }
    // A page that is not full is the last one, and nothing was cut.
    if (trades.empty() || static_cast<int>(trades.size()) < page_limit) return std::nullopt;
    // Without a time, or with none at or after the cursor, the next request would ask for the same
    // page again.
    if (!newest || (cursor && *newest + 1 <= *cursor)) return std::nullopt;
    cursor = *newest + 1;
  }
  // The cap was reached with a full last page: later trades were not read.
  // Reading ends before the next page; a cap that read nothing past `since`
  // could never move on.
  if (!cursor || (since && *cursor <= *since))
    throw ConnectorError(fill(TRADE_PAGES_MESSAGE, {{"{name}", spec.name},
                                                    {"{pages}", std::to_string(max_pages)},
                                                    {"{size}", std::to_string(page_limit)}}));
  return *cursor - 1;
}

// Keeps the earliest cut of all listings: cuts at 1500 and 1200 leave 1200, whichever comes first.
// An empty cut means that the listing was read to its end.
void note_cut(ExchangeActivity& activity, std::optional<std::int64_t> cut) {
  if (cut && (!activity.read_through || *cut < *activity.read_through)) activity.read_through = cut;
}

std::vector<ExchangeTransfer> transfers(ExchangeClient& client, std::optional<std::int64_t> since,
                                        const ExchangeSpec& spec, bool deposits, ExchangeActivity& activity) {
  std::vector<std::string>& unread = activity.unread;
  const auto table = client.capabilities();
  const char* what = deposits ? "deposits" : "withdrawals";
  // Without a capability table the call is simply tried. With one, a kind that is missing or false
  // is noted as unread, which becomes a notice and does not fail the fetch.
  if (table) {
    auto it = table->find(what);
    if (it == table->end() || !it->second) {
      unread.emplace_back(what);
      return {};
    }
  }
  TransferList list = exchange_call([&] { return deposits ? client.fetch_deposits(since) : client.fetch_withdrawals(since); });
  // An incomplete list fails the whole fetch. If it were accepted, the next cursor could move
  // beyond transfers that were not read.
  if (!list.complete) throw ConnectorError(fill(TRANSFERS_CUT_MESSAGE, {{"{name}", spec.name}, {"{what}", what}}));
  for (auto& type : list.unread_types)
    if (std::find(activity.unread_types.begin(), activity.unread_types.end(), type) == activity.unread_types.end())
      activity.unread_types.push_back(std::move(type));
  return list.items;
}

}  // namespace

ExchangeActivity fetch_activity(ExchangeClient& client, std::optional<std::int64_t> since, const ExchangeSpec& spec,
                                int page_limit, int max_pages, const platform::Env& env) {
  ExchangeActivity activity;
  // Transfers are read before trades because their currencies help to choose the markets asked
  // below.
  activity.deposits = transfers(client, since, spec, true, activity);
  activity.withdrawals = transfers(client, since, spec, false, activity);
  std::set<std::string> seen;
  if (spec.trades_per_market) {
    const auto markets = exchange_call([&] { return client.load_markets(); });
    const auto totals = exchange_call([&] { return client.fetch_balance_totals(); });
    // Beside the coins held now: those of the ledger (sold out since the
    // cursor) and those that moved in the span.
    std::vector<std::string> others;
    const Json held = crypto::status(env);
    // An answer with an "info" member is not taken as a list of coins, so its keys do not become
    // market names.
    if (held.is_object() && !held.as_object().contains("info"))
      for (const auto& coin : held.as_object()) others.emplace_back(coin.key());
    for (const auto* list : {&activity.deposits, &activity.withdrawals})
      for (const auto& transfer : *list) others.push_back(transfer.currency);
    for (const auto& symbol : markets_to_ask(markets, totals, others))
      note_cut(activity, page_trades(client, symbol, since, page_limit, max_pages, spec, seen, activity.trades));
  } else {
    note_cut(activity, page_trades(client, std::nullopt, since, page_limit, max_pages, spec, seen, activity.trades));
  }
  if (activity.read_through) {
    // Every listing stops where the shortest one did: what lies after it
    // comes with the next fetch, read once there.
    const std::int64_t until = *activity.read_through;
    // Each listing may have reached a different time. If one market was cut at 1500 and another
    // read through to 3000, a trade of the second at 2000 is dropped here and read again from
    // 1501. Items without a time are kept, as they cannot be placed on either side.
    auto later = [until](const auto& item) { return item.timestamp && *item.timestamp > until; };
    std::erase_if(activity.trades, later);
    std::erase_if(activity.deposits, later);
    std::erase_if(activity.withdrawals, later);
  }
  return activity;
}

// Makes ledger events from raw activity and does not look at the ledger. Keys have the form
// exchange, kind and the exchange's own id, as in "kraken:trade:T1", with ":fee" added for a
// separate fee. They must stay the same between fetches because the ledger recognises recorded
// events by them.
MappedEvents to_crypto_events(std::string_view exchange_id, const ExchangeActivity& activity) {
  const ExchangeSpec* spec = find_exchange(exchange_id);
  const std::string venue = spec ? spec->name : std::string(exchange_id);
  const std::string id(exchange_id);
  MappedEvents mapped;
  // Makes a fee paid in a coin into an event of its own, since it lowers the holding of that coin.
  // Its key hangs on the parent's, so the two are told apart in the ledger and both can be
  // recognised again. A fee of zero or without a currency makes none.
  auto fee_event = [&](const std::string& parent_key, const std::optional<ExchangeFee>& fee, const std::string& day,
                       const std::string& time) {
    if (!fee || fee->currency.empty() || amount_of(fee->cost).is_zero()) return;
    CryptoImportEvent event;
    event.key = parent_key + ":fee";
    event.kind = "fee";
    event.symbol = ascii_upper(fee->currency);
    event.quantity = plain(amount_of(fee->cost));
    event.date = day;
    event.venue = venue;
    event.time = time;
    mapped.events.push_back(std::move(event));
  };
  if (!activity.unread.empty())
    mapped.notices.push_back(fill(TRANSFERS_NOT_READ_NOTICE, {{"{name}", venue}}));
  // The types are copied and sorted so that the sentence does not depend on the order in which the
  // transfers came.
  if (!activity.unread_types.empty()) {
    std::vector<std::string> types = activity.unread_types;
    std::sort(types.begin(), types.end());
    mapped.notices.push_back(fill(UNREAD_ACTIVITY_NOTICE, {{"{name}", venue}, {"{types}", join_fields(types)}}));
  }
  // A fiat fee that cannot be counted in the trade's own currency has no place among the events.
  // It is reported in a notice with the trade's id instead of vanishing.
  auto dropped_fee = [&](const ExchangeTrade& trade) {
    if (!trade.fee || amount_of(trade.fee->cost).is_zero()) return;
    mapped.notices.push_back(fill(DROPPED_FIAT_FEE_NOTICE, {{"{cost}", plain(amount_of(trade.fee->cost))},
                                                           {"{currency}", ascii_upper(trade.fee->currency)},
                                                           {"{market}", trade.symbol},
                                                           {"{id}", trade.id}}));
  };

  for (const auto& trade : activity.trades) {
    CryptoImportEvent event;
    event.key = id + ":trade:" + trade.id;
    event.date = day_of(trade.datetime);
    event.time = trade.datetime;
    event.venue = venue;
    const auto slash = trade.symbol.find('/');
    const std::string base = ascii_upper(slash == std::string::npos ? trade.symbol : trade.symbol.substr(0, slash));
    std::string quote = slash == std::string::npos ? "" : trade.symbol.substr(slash + 1);
    // A settlement part is cut off the quote: "BTC/USDT:USDT" gives base BTC and quote USDT. A
    // symbol without a slash becomes the base with an empty quote.
    quote = ascii_upper(quote.substr(0, quote.find(':')));
    const std::string side = ascii_lower(trade.side);
    const Decimal amount = amount_of(trade.amount);
    event.symbol = base;
    event.quantity = plain(amount);
    const std::string fee_currency = trade.fee ? ascii_upper(trade.fee->currency) : "";
    // Tested before the side and the quote, because the other fields of such a trade cannot be
    // relied on.
    if (!trade.unreadable.empty()) {
      // Set aside alone, with the sentence that names it.
      event.kind = "unknown";
      event.status = "unsupported";
      event.message = trade.unreadable;
      mapped.events.push_back(std::move(event));
    } else if (side != "buy" && side != "sell") {
      event.kind = "unknown";
      event.status = "unsupported";
      event.message = NO_SIDE_MESSAGE;
      mapped.events.push_back(std::move(event));
    } else if (!is_fiat(quote)) {
      Decimal counter = amount_of(trade.cost);
      // Some trades come without a cost, which is then worked out: 0.5 at a price of 3000 gives
      // 1500.
      if (counter.is_zero()) counter = amount * amount_of(trade.price);
      event.kind = "swap";
      event.status = "needs_input";
      event.direction = side == "buy" ? "in" : "out";
      event.counter_symbol = quote;
      event.counter_quantity = plain(counter);
      // One unit of a stablecoin quote is offered as one unit of value. For any other quote the
      // suggestion is empty. Either way the event needs input, so the user has to give the value.
      event.suggested_value = is_stablecoin(quote) ? plain(counter) : "";
      event.message = fill(SWAP_MESSAGE, {{"{market}", trade.symbol}});
      // Copied first because the move on the next line may empty the event's key, which the fee
      // event still needs.
      const std::string key = event.key;
      mapped.events.push_back(std::move(event));
      if (is_fiat(fee_currency)) {
        dropped_fee(trade);
      } else {
        fee_event(key, trade.fee, day_of(trade.datetime), trade.datetime);
      }
    } else {
      event.kind = side;
      event.price = plain(amount_of(trade.price));
      // A fee goes into the trade only when it is in the quote currency, where it can be added to
      // the price. On ETH/EUR a fee in EUR is counted here, one in BTC becomes a fee event, and
      // one in another fiat currency becomes a notice.
      event.fees = trade.fee && fee_currency == quote ? plain(amount_of(trade.fee->cost)) : "0";
      const std::string key = event.key;
      mapped.events.push_back(std::move(event));
      if (trade.fee && fee_currency != quote) {
        if (is_fiat(fee_currency)) {
          dropped_fee(trade);
        } else {
          fee_event(key, trade.fee, day_of(trade.datetime), trade.datetime);
        }
      }
    }
  }
  for (const auto& deposit : activity.deposits) {
    // Pending transfers make no event yet; fetch_crypto_preview() holds the cursor at them so that
    // a later fetch sees how they end. Failed ones are dropped.
    if (deposit.status != "ok") continue;
    CryptoImportEvent event;
    event.key = id + ":deposit:" + deposit.id;
    event.kind = "transfer_in";
    event.symbol = ascii_upper(deposit.currency);
    event.quantity = plain(amount_of(deposit.amount));
    event.date = day_of(deposit.datetime);
    event.time = deposit.datetime;
    event.venue = venue;
    // The exchange reports what arrived but not what it cost, so the user has to enter the cost
    // before the deposit can be recorded.
    event.status = "needs_input";
    event.message = DEPOSIT_MESSAGE;
    mapped.events.push_back(std::move(event));
  }
  for (const auto& withdrawal : activity.withdrawals) {
    if (withdrawal.status != "ok") continue;
    CryptoImportEvent event;
    event.key = id + ":withdrawal:" + withdrawal.id;
    event.kind = "transfer_out";
    event.symbol = ascii_upper(withdrawal.currency);
    event.quantity = plain(amount_of(withdrawal.amount));
    event.date = day_of(withdrawal.datetime);
    event.time = withdrawal.datetime;
    event.venue = venue;
    const std::string key = event.key;
    mapped.events.push_back(std::move(event));
    // The network fee is an event beside the withdrawal, so both quantities leave the holding.
    fee_event(key, withdrawal.fee, day_of(withdrawal.datetime), withdrawal.datetime);
  }
  // The order matters: staged_members() runs the balances forward, and a sale placed before its
  // purchase would look like an overspend. Equal times keep the order in which the events were
  // made, so a fee stays behind its trade. Times are compared as text, which follows the clock
  // only while they share one format.
  std::stable_sort(mapped.events.begin(), mapped.events.end(),
                   [](const CryptoImportEvent& a, const CryptoImportEvent& b) { return a.time < b.time; });
  return mapped;
}

// =================================================================== staging

namespace {

// Whether recording one more event on the coin (adding a lot when `adds_lot`)
// would take its record past `limit`; the state grows by it when not.
bool grows_past_limit(CoinState& coin, bool adds_lot, std::uint64_t limit) {
  // Estimates the record after one more event and accepts it if it is no larger than the limit.
  // With 2 lots and 10000 bytes, a purchase gives 3 lots and 10000 + 2 * 3 * 640 + 2048 + 640 =
  // 16528 bytes; a sale keeps 2 lots and gives 14608. After the first refusal the coin stays full,
  // so a smaller later event cannot overtake the one left out.
  if (coin.full) return true;
  const std::uint64_t lots = coin.lots + (adds_lot ? 1 : 0);
  const std::uint64_t bytes = coin.bytes + 2 * lots * STORED_LOT_BYTES + STORED_EVENT_BYTES +
                              (adds_lot ? STORED_LOT_BYTES : 0);
  if (bytes > limit) {
    coin.full = true;
    return true;
  }
  coin.lots = lots;
  coin.bytes = bytes;
  ++coin.placed;
  return false;
}

std::optional<std::int64_t> millis_of(std::string_view iso) {
  auto when = platform::parse_timestamp(iso);
  if (!when) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch()).count();
}

}  // namespace

namespace {

// The stage's members after its id and moment: the events with their
// statuses against the crypto ledger (see preview_crypto_events), the
// notices, and no next cursor yet.
JsonObject staged_members(std::vector<CryptoImportEvent> events, std::string_view source,
                          const std::vector<std::string>& notices, const platform::Env& env,
                          std::optional<std::int64_t>* left_from) {
  // Each coin is read from the ledger once, on first use, and then changes only in memory. A
  // std::map keeps its elements in place when others are added, which the two references of a swap
  // and the key pointers in cut rely on.
  std::map<std::string, CoinState> coins;
  auto coin = [&](const std::string& symbol) -> CoinState& {
    auto it = coins.find(symbol);
    if (it == coins.end()) it = coins.emplace(symbol, ledger_coin(symbol, env)).first;
    return it->second;
  };
  // Each coin's record grows with every event recorded on it; an event that
  // would take it past what can be opened again is not staged (nor any later
  // one of that coin), and waits for the next fetch.
  const std::uint64_t limit = imports::import_limits(*env.environment).record_bytes;
  std::vector<const std::string*> cut(events.size(), nullptr);  // the coin that did not fit
  for (std::size_t i = 0; i < events.size(); ++i) {
    CryptoImportEvent& event = events[i];
    if (event.kind == "swap") {
      // The same reading of the direction as in swap_legs(), which the confirmation uses. The two
      // have to agree, or the stage would check one coin's holding and the ledger would change
      // another's.
      const std::string given = event.direction == "in" ? event.counter_symbol : event.symbol;
      const std::string received = event.direction == "in" ? event.symbol : event.counter_symbol;
      const Decimal given_quantity = amount_of(event.direction == "in" ? event.counter_quantity : event.quantity);
      const Decimal received_quantity = amount_of(event.direction == "in" ? event.quantity : event.counter_quantity);
      CoinState& out = coin(given);
      CoinState& in = coin(received);
      const bool out_recorded = out.ids.contains(event.key + ":out");
      const bool in_recorded = in.ids.contains(event.key + ":in");
      if (out_recorded && in_recorded) {
        event.status = "duplicate";
        event.message = ALREADY_RECORDED_MESSAGE;
      } else if (out_recorded) {
        // With the sale already recorded only the received coin's record grows, so that one alone
        // is tested.
        if (grows_past_limit(in, true, limit)) {
          cut[i] = &coins.find(received)->first;
          continue;
        }
        // The sale half is in the ledger (and in its holding); only the purchase is missing.
        event.message = SWAP_LEG_MISSING_MESSAGE;
        in.holding += received_quantity;
      } else if (given_quantity > out.holding) {
        // A refused swap moves neither holding. With 1 BTC held, giving 0.6 passes and leaves 0.4;
        // a second swap of 0.6 is then invalid, while a later one of 0.3 still passes.
        event.status = "invalid";
        event.message = fill(SWAP_OVERSPEND_MESSAGE, {{"{coin}", given}, {"{holding}", holding_text(out.holding)}});
      } else {
        // The given coin loses quantity and gets no new lot; the received one gets a lot. The swap
        // is staged only if both records can take it.
        if (grows_past_limit(out, false, limit)) {
          cut[i] = &coins.find(given)->first;
          continue;
        }
        if (grows_past_limit(in, true, limit)) {
          cut[i] = &coins.find(received)->first;
          continue;
        }
        // The status stays "needs_input" from the mapping: the holdings move as if the value will
        // be entered, so that later events can be judged.
        out.holding -= given_quantity;
        in.holding += received_quantity;
      }
      continue;
    }
    // Such an event will not be recorded, so it neither reads nor changes a coin.
    if (event.status == "unsupported") continue;
    CoinState& state = coin(event.symbol);
    // The ledger's holding already includes a recorded event, so a duplicate must not be counted a
    // second time.
    if (state.ids.contains(event.key)) {
      event.status = "duplicate";
      event.message = ALREADY_RECORDED_MESSAGE;
      continue;
    }
    const Decimal quantity = amount_of(event.quantity);
    const bool adds_lot = event.kind == "buy" || event.kind == "transfer_in";
    if (adds_lot) {
      if (grows_past_limit(state, true, limit)) {
        cut[i] = &coins.find(event.symbol)->first;
        continue;
      }
      // Purchases and deposits raise the running holding at once, which lets a sale later in the
      // same fetch draw on them.
      state.holding += quantity;
    } else if (event.kind == "sell" || event.kind == "transfer_out" || event.kind == "fee") {
      if (quantity > state.holding) {
        event.status = "invalid";
        event.message = fill(OVERSPEND_MESSAGE, {{"{coin}", event.symbol}, {"{holding}", holding_text(state.holding)}});
      } else if (grows_past_limit(state, false, limit)) {
        cut[i] = &coins.find(event.symbol)->first;
        continue;
      } else {
        state.holding -= quantity;
      }
    }
  }
  // Events of a coin that did not fit are left for the next fetch, which
  // starts at the first of them; when none of the coin's events fits, they
  // are staged as refused, to be recorded by hand.
  std::vector<std::string> all_notices = notices;
  std::map<std::string, std::size_t> left_out;
  std::vector<CryptoImportEvent> staged;
  staged.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!cut[i]) {
      staged.push_back(std::move(events[i]));
      continue;
    }
    const std::string& symbol = *cut[i];
    // When a coin's record took none of its events, waiting would not help: the next fetch would
    // begin at the same event and meet the same limit. These are shown as invalid so that the
    // cursor can move on.
    if (coins.at(symbol).placed == 0) {
      events[i].status = "invalid";
      events[i].message = fill(RECORD_FULL_MESSAGE, {{"{coin}", symbol}, {"{size}", imports::megabytes_text(limit)}});
      staged.push_back(std::move(events[i]));
      continue;
    }
    ++left_out[symbol];
    // The earliest time among the events left out, for the caller that sets the next cursor. The
    // pointer may be null when no cursor depends on it, and an event whose time cannot be read
    // does not move it.
    if (left_from) {
      const auto at = millis_of(events[i].time);
      if (at && (!*left_from || *at < **left_from)) *left_from = at;
    }
  }
  for (const auto& [symbol, count] : left_out) all_notices.push_back(imports::left_for_next_fetch_notice(symbol, count));
  events = std::move(staged);

  JsonArray listed;
  for (const auto& event : events) listed.push_back(event.to_json());
  JsonArray notice_list;
  for (const auto& notice : all_notices) notice_list.emplace_back(notice);
  JsonObject stage;
  stage["source"] = std::string(source);
  // The summary has to be made before the list is moved into the stage on the next line.
  stage["summary"] = summary_of(listed);
  stage["events"] = std::move(listed);
  stage["notices"] = std::move(notice_list);
  // Null means that confirming this stage leaves the saved cursor alone. fetch_crypto_preview()
  // replaces it with its own value before the stage is written.
  stage["next_cursor"] = nullptr;
  return stage;
}

// The stage written once through the import entry, in the crypto stages,
// naming this origin; answered without that name.
JsonObject staged_through_entry(JsonObject members, platform::SysTime now, const platform::Env& env) {
  // The store must outlive the call below, which gets a pointer to it.
  const storage::StageStore store = stages(env);
  Json stage = imports::preview_import(
      {.content = imports::LedgerRows{.members = std::move(members), .store = &store, .at = now},
       .origin = IMPORT_ORIGIN_NAME},
      env);
  return std::move(stage.as_object());
}

}  // namespace

JsonObject preview_crypto_events(std::vector<CryptoImportEvent> events, std::string_view source,
                                 platform::SysTime now, const std::vector<std::string>& notices,
                                 const platform::Env& env, std::optional<std::int64_t>* left_from) {
  return staged_through_entry(staged_members(std::move(events), source, notices, env, left_from), now, env);
}

namespace {

// The notice of a read cut at the page cap: up to when it reached, and about
// how many more fetches reach today at its pace.
std::string more_trades_notice(const ExchangeSpec& spec, std::optional<std::int64_t> since,
                               const ExchangeActivity& activity, platform::SysTime at) {
  // Needs read_through to be set; the one caller tests it first.
  const std::int64_t until = *activity.read_through;
  // Without a cursor the span starts at the oldest trade read.
  std::int64_t from = since.value_or(until);
  for (const auto& trade : activity.trades)
    if (trade.timestamp && *trade.timestamp < from) from = *trade.timestamp;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // Both spans are at least 1, which rules out a division by zero. With from = 1000, until = 3000
  // and now = 8000, 2000 ms were covered and 5000 lie ahead, so (5000 + 1999) / 2000 gives 3 more
  // fetches.
  const std::int64_t covered = std::max<std::int64_t>(until - from, 1);
  const std::int64_t ahead = std::max<std::int64_t>(now - until, 1);
  const std::int64_t fetches = std::max<std::int64_t>((ahead + covered - 1) / covered, 1);
  return fill(TRADES_MORE_REMAIN_NOTICE, {{"{name}", spec.name},
                                          {"{until}", iso_from_millis(until)},
                                          {"{fetches}", std::to_string(fetches)},
                                          {"{fetch_word}", fetches == 1 ? "fetch" : "fetches"}});
}

}  // namespace

JsonObject fetch_crypto_preview(std::string_view exchange_id, app::CredentialStore& credentials,
                                const ExchangeClientLoader& loader, const platform::Clock& clock, int page_limit,
                                int max_pages, const platform::Env& env) {
  const ExchangeSpec* spec = find_exchange(exchange_id);
  // An unknown exchange and one that is switched off get the same answer, before any secret is
  // read.
  if (!spec || !crypto_exchange_enabled(exchange_id, nullptr, env)) throw connectors::ConnectorOff(exchange_id);
  std::map<std::string, std::string> secrets;
  std::vector<std::string> missing;
  // All fields are tried before anything is refused, so one message can name each missing one.
  for (const auto& field : spec->secret_fields) {
    auto value = credentials.get_connector_secret(spec->id, field);
    if (value && !value->empty()) {
      secrets[field] = *value;
    } else {
      missing.push_back(field);
    }
  }
  if (!missing.empty()) {
    // Keys the keystore did not answer for are not known to be missing.
    if (credentials.keystore_unanswered())
      throw connectors::ConnectorNotConfigured(std::string(app::KEYSTORE_NO_KEEPER_MESSAGE));
    throw connectors::ConnectorNotConfigured(
        fill(connectors::NOT_CONFIGURED_MESSAGE, {{"{name}", spec->name}, {"{fields}", join_fields(missing)}}));
  }
  const connectors::CursorStore cursors(spec->id, env);
  const std::optional<std::int64_t> since = cursor_since(cursors.read());

  ExchangeActivity activity;
  try {
    auto client = make_client(*spec, secrets, loader, clock);
    activity = fetch_activity(*client, since, *spec, page_limit, max_pages, env);
  } catch (const ConnectorError& error) {
    // The failure is noted for the connector's status and then passed on. No cursor is part of
    // this write, so the failed read does not propose a new starting point.
    cursors.write(JsonObject{
        {"last_fetch", JsonObject{{"at", platform::format_audit_timestamp(clock.now())},
                                  {"status", "failed"},
                                  {"message", error.what()}}}});
    throw;
  }
  MappedEvents mapped = to_crypto_events(spec->id, activity);
  if (activity.read_through) mapped.notices.push_back(more_trades_notice(*spec, since, activity, clock.now()));
  // Counted before the events are moved away, so the number saved with the fetch includes those
  // left for the next one.
  const std::size_t rows = mapped.events.size();
  std::optional<std::int64_t> left_from;
  JsonObject members = staged_members(std::move(mapped.events), spec->id, mapped.notices, env, &left_from);

  // pending is the earliest transfer still under way, newest the latest time of anything read.
  std::optional<std::int64_t> pending, newest;
  for (const auto* list : {&activity.deposits, &activity.withdrawals}) {
    for (const auto& transfer : *list) {
      if (!transfer.timestamp) continue;
      if (transfer.status == "pending" && (!pending || *transfer.timestamp < *pending)) pending = transfer.timestamp;
      if (!newest || *transfer.timestamp > *newest) newest = transfer.timestamp;
    }
  }
  for (const auto& trade : activity.trades)
    if (trade.timestamp && (!newest || *trade.timestamp > *newest)) newest = trade.timestamp;
  std::optional<std::int64_t> next = since;
  // A pending transfer wins over the newest item. With one pending at 5000 and the newest trade at
  // 9000, the next fetch starts at 5000. What lies between is read twice, and if recorded by then
  // it is staged as a duplicate. When nothing was read, the old cursor is kept.
  if (pending) {
    next = pending;
  } else if (newest && *newest + 1 > 0) {
    next = *newest + 1;
  }
  // A read cut at the page cap goes on just after the last trade it read.
  if (activity.read_through && (!pending || *activity.read_through + 1 < *pending)) next = *activity.read_through + 1;
  // Events left for the next fetch are read again from the first of them.
  if (left_from && (!next || *left_from < *next)) next = left_from;
  // The cursor travels inside the stage and is not saved here. A stage that is never confirmed
  // therefore leaves the old one in force, and the next fetch reads the same span.
  members["next_cursor"] = next && *next > 0 ? Json(JsonObject{{"since", *next}}) : Json(nullptr);
  JsonObject stage = staged_through_entry(std::move(members), clock.now(), env);
  // Written after the stage, so that "staged" is not reported for a stage that could not be
  // written.
  cursors.write(JsonObject{{"last_fetch", JsonObject{{"at", platform::format_audit_timestamp(clock.now())},
                                                     {"status", "staged"},
                                                     {"rows", static_cast<std::int64_t>(rows)}}}});
  return stage;
}

// =================================================================== confirmation

namespace {

// An empty date becomes an unset one, which is how the ledger calls are told that no day is known.
std::optional<std::string> day_or_none(const JsonObject& event) {
  std::string day = text_or_empty(event, "date");
  if (day.empty()) return std::nullopt;
  return day;
}

// Checks a swap before its first leg is written; the sentence of a refusal.
std::optional<std::string> swap_refusal(const SwapLegs& legs, const std::string& value, std::string& out_price,
                                        std::string& in_price) {
  // Both prices follow from the one value the user entered. For 3000 with 0.05 BTC given and 1 ETH
  // received, the sale is priced at 60000 and the purchase at 3000. Everything is tested before
  // the ledger is touched, because the sale is written first and a purchase refused after it would
  // leave half a swap.
  Decimal worth;
  if (Decimal::try_parse(trim(value), worth) != Decimal::ParseStatus::ok || worth.sign() <= 0)
    return std::string(SWAP_VALUE_MESSAGE);
  Decimal given, received;
  if (Decimal::try_parse(legs.given_quantity, given) != Decimal::ParseStatus::ok ||
      Decimal::try_parse(legs.received_quantity, received) != Decimal::ParseStatus::ok || given.sign() <= 0 ||
      received.sign() <= 0)
    return std::string(SWAP_QUANTITY_MESSAGE);
  try {
    app::normalize_crypto_symbol(legs.given);
    app::normalize_crypto_symbol(legs.received);
  } catch (const InvalidValueError&) {
    return std::string(SWAP_SYMBOL_MESSAGE);
  }
  const Decimal out_unit = worth / given, in_unit = worth / received;
  if (out_unit > crypto::MAX_PRICE || in_unit > crypto::MAX_PRICE) return std::string(SWAP_PRICE_MESSAGE);
  out_price = crypto::text8(out_unit);
  in_price = crypto::text8(in_unit);
  try {
    // The rounded texts are what the ledger will get, so they are tested once more in that form
    // and not just as exact quotients.
    crypto::price_value(Json(out_price));
    crypto::price_value(Json(in_price));
  } catch (const InvalidValueError&) {
    return std::string(SWAP_PRICE_MESSAGE);
  }
  return std::nullopt;
}

// Quantities and prices go to the ledger as text, so they do not lose digits in a binary number.
Json text_value(std::string_view text) { return Json(boost::json::string(text)); }

// Reads the ledger anew on each call and so also finds what was recorded earlier in the same
// confirmation.
bool recorded(const std::string& symbol, const std::string& mutation_id, const platform::Env& env) {
  return ledger_coin(symbol, env).ids.contains(mutation_id);
}

}  // namespace

namespace {

// The exchange fetch as an origin of the import confirmation: its rows are
// placed in the crypto ledger, and a placement that left nothing waiting
// moves the exchange's cursor to the stage's next one.
class ExchangeOrigin final : public imports::ImportOrigin {
 public:
  std::string_view name() const override { return IMPORT_ORIGIN_NAME; }
  std::optional<imports::Placement> place(const Json& stage, const imports::ConfirmRequest& request,
                                          const platform::Env& env) const override;
  void after_placed(const Json& stage, const imports::ConfirmRequest& request,
                    const platform::Env& env) const override;
};

void ExchangeOrigin::after_placed(const Json& stored, const imports::ConfirmRequest& request,
                                  const platform::Env& env) const {
  const JsonObject& stage = stored.get_object();
  const std::string source = text_or_empty(stage, "source");
  const Json* next = find_member(stage, "next_cursor");
  // A null next cursor, or a source that is no longer a known exchange, leaves the saved cursor as
  // it is.
  if (find_exchange(source) && next && !next->is_null()) {
    connectors::CursorStore(source, env).write(
        JsonObject{{"cursor", *next}, {"last_confirmed_at", platform::format_audit_timestamp(request.at)}});
  }
}

std::optional<imports::Placement> ExchangeOrigin::place(const Json& stored, const imports::ConfirmRequest& request,
                                                        const platform::Env& env) const {
  const JsonObject& stage = stored.get_object();
  const std::string source = text_or_empty(stage, "source");
  const std::optional<std::string>& exchange_id = request.through;
  const std::map<std::string, std::string>& costs = request.entered;
  // When the request names an exchange, it must be known, switched on and the one the stage came
  // from. Without a name these three tests are passed over.
  if (exchange_id) {
    if (!find_exchange(*exchange_id) || !crypto_exchange_enabled(*exchange_id, nullptr, env))
      throw connectors::ConnectorOff(*exchange_id);
    if (source != *exchange_id) throw FinancialValidationError("stage_id", std::string(OTHER_EXCHANGE_MESSAGE));
  }
  const storage::StageStore store = stages(env);
  // An expired stage is removed before it is refused, since its statuses were worked out against
  // holdings that may have changed long ago.
  if (store.expired(stored, request.at)) {
    store.remove(text_or_empty(stage, "stage_id"));
    throw FinancialValidationError("stage_id", std::string(STAGE_EXPIRED_MESSAGE));
  }

  std::int64_t applied = 0, skipped = 0;
  JsonArray needs_input;
  std::optional<std::string> stopped_at, message;
  const Json* events = find_member(stage, "events");
  const JsonObject provenance_base{{"source", "connector"}, {"connector", source}};
  if (events && events->is_array()) {
    // Events are taken in the stage's order, which is by time, so purchases reach the ledger
    // before the sales that use them.
    for (const Json& item : events->as_array()) {
      if (!item.is_object()) continue;
      const JsonObject& event = item.as_object();
      const std::string key = text_or_empty(event, "key");
      const std::string kind = text_or_empty(event, "kind");
      const std::string status = text_or_empty(event, "status");
      std::string value;
      if (status == "needs_input") {
        auto it = costs.find(key);
        // An event without an entered value is collected for the answer and the walk goes on. It
        // keeps the placement from being complete.
        if (it == costs.end()) {
          needs_input.emplace_back(key);
          continue;
        }
        value = it->second;
      } else if (status == "invalid" || status == "unsupported") {
        ++skipped;
        continue;
      } else if (status == "duplicate") {
        // Duplicates found at staging are not counted as skipped; those found below, recorded
        // since the stage was written, are.
        continue;
      }
      const std::string symbol = text_or_empty(event, "symbol");
      const std::string venue = text_or_empty(event, "venue");
      const auto day = day_or_none(event);
      JsonObject provenance = provenance_base;
      provenance["key"] = key;
      try {
        if (kind == "swap") {
          const SwapLegs legs = swap_legs(event);
          // The ledger is asked again because it can have changed since staging, for instance by
          // an earlier confirmation of this stage that stopped midway.
          const bool out_done = recorded(legs.given, key + ":out", env);
          const bool in_done = recorded(legs.received, key + ":in", env);
          if (out_done && in_done) {
            ++skipped;
            continue;
          }
          std::string out_price, in_price;
          if (auto refusal = swap_refusal(legs, value, out_price, in_price)) {
            // The first refusal ends the walk, because later events may depend on this one. What
            // was recorded before it stays in the ledger.
            stopped_at = key;
            message = *refusal;
            break;
          }
          // If a former attempt recorded the sale and not the purchase, only the purchase is made
          // now. The separate ":out" and ":in" ids are what make this possible.
          if (!out_done) {
            crypto::sell(legs.given, {.quantity = text_value(legs.given_quantity), .price = text_value(out_price), .fees = 0, .sold_at = day,
                                      .venue = venue, .mutation_id = key + ":out"}, env);
          }
          crypto::buy(legs.received, {.quantity = text_value(legs.received_quantity), .price = text_value(in_price), .fees = 0,
                                      .acquired_at = day, .venue = venue, .provenance = provenance,
                                      .mutation_id = key + ":in"}, env);
          ++applied;
          continue;
        }
        // A confirmation sent twice finds its events here and skips them, so they are not booked
        // again.
        if (recorded(symbol, key, env)) {
          ++skipped;
          continue;
        }
        const std::string quantity = text_or_empty(event, "quantity");
        std::string fees = text_or_empty(event, "fees");
        if (fees.empty()) fees = "0";
        if (kind == "buy") {
          crypto::buy(symbol, {.quantity = text_value(quantity),
                               .price = text_value(text_or_empty(event, "price")),
                               .fees = text_value(fees),
                               .acquired_at = day,
                               .venue = venue,
                               .provenance = provenance,
                               .mutation_id = key}, env);
        } else if (kind == "sell") {
          crypto::sell(symbol, {.quantity = text_value(quantity),
                                .price = text_value(text_or_empty(event, "price")),
                                .fees = text_value(fees),
                                .sold_at = day,
                                .venue = venue,
                                .mutation_id = key}, env);
        } else if (kind == "transfer_in") {
          // For a deposit the entered value is the total cost of the quantity, not a price per
          // unit.
          crypto::transfer_in(symbol, {.quantity = text_value(quantity), .cost_total = text_value(value), .acquired_at = day, .source = venue,
                                       .provenance = provenance, .mutation_id = key}, env);
        } else if (kind == "transfer_out") {
          crypto::transfer_out(symbol,
                               {.quantity = text_value(quantity), .destination = "from " + venue, .sent_at = day, .mutation_id = key}, env);
        } else if (kind == "fee") {
          crypto::fee(symbol, {.quantity = text_value(quantity), .reason = venue + " fee", .paid_at = day, .mutation_id = key}, env);
        } else {
          // A kind that is not known here is counted as skipped and does not stop the events after
          // it.
          ++skipped;
          continue;
        }
        ++applied;
      } catch (const InvalidValueError& refusal) {
        // A refusal by the ledger is an answer, not an error: the caller learns the event's key
        // and the reason. Other exceptions pass through.
        stopped_at = key;
        message = refusal.what();
        break;
      }
    }
  }
  // Worked out before needs_input is moved into the result on the next line. Skipped events do not
  // stand in the way of a complete placement; a stop or a missing value does.
  const bool complete = !stopped_at && needs_input.empty();
  JsonObject result{{"applied", applied}, {"skipped", skipped}, {"needs_input", std::move(needs_input)}};
  if (stopped_at) {
    result["stopped_at"] = *stopped_at;
    result["message"] = *message;
  }
  return imports::Placement{.answer = Json(std::move(result)), .complete = complete};
}

}  // namespace

Json read_crypto_stage(std::string_view stage_id, const platform::Env& env) { return stages(env).read(stage_id); }

const imports::ImportOrigin& exchange_import_origin() {
  // One object for the whole program. It has no data of its own, so sharing the reference is
  // enough.
  static const ExchangeOrigin origin;
  return origin;
}

}  // namespace marrowkit::exchanges
