// The crypto exchanges over the local API, behind the `connectors` switch:
// a fetch into a crypto import preview, its confirmation into the crypto
// ledger, and saving and removing the exchange's keys. Each exchange's paths
// are routed here before the broker connectors' `{connector_id}` patterns;
// the listing rows are added to the broker listing. Bodies of these routes
// ignore keys they do not declare; answers never hold a secret.

#include <algorithm>

#include "marrowkit/connectors/connector.h"
#include "marrowkit/connectors/cursor_store.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/core/request_json.h"
#include "marrowkit/core/text.h"
#include "marrowkit/exchanges/import.h"
#include "marrowkit/exchanges/messages.h"
#include "marrowkit/imports/confirm.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/service/features.h"
#include "marrowkit/service/routes/connector_answers.h"
#include "marrowkit/service/routes/exchange_routes.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/schema.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

using namespace connector_answers;

// Turns each exchange specification into its own fetch and key-handling paths, and adds one
// confirm path whose exchange id comes from the URL. A fetch answers with a preview; confirming
// reads a stage back by its id, matches it to an origin in the wiring's table and hands it to the
// shared import confirmation. Saving and removing keys both go through the wiring's credential
// store and answer with that store's status for the exchange. The listing rows draw on the same
// specifications and credential status, together with each exchange's cursor.
const Schema ExchangeCredentialsRequest("ConnectorCredentialsRequest", {map_of("secrets", text("value")).items(1, 5)},
                                        false);
// A body without costs validates with an empty object, so a stage can be confirmed without
// entering any.
const Schema CryptoConfirmRequest("CryptoConfirmRequest", {
    text("stage_id").len(1, 64),
    map_of("costs", text("value")).max_items(500).def(JsonObject{}),
}, false);

inline constexpr std::string_view ONLY_FIELDS_MESSAGE = "This connector takes only: {fields}.";
inline constexpr std::string_view CONFIRM_REMOVAL_MESSAGE = "Confirm removing the keys by sending {id}.";

// The body with only the schema's keys, validated.
ValidatedBody declared_keys(const RequestContext& request, const Schema& schema) {
  const std::string& bytes = request.raw_body();
  // A blank body is not parsed at all. It goes to validate_body as raw bytes, as does one that is
  // not an object, such as [1], so the refusal comes from the ordinary body check.
  auto parsed = trim_view(bytes).empty() ? std::nullopt : parse_request_json(bytes);
  if (!parsed || !parsed->is_object()) return validate_body(schema, bytes);
  BodyValue kept = *parsed;
  // Undeclared members are dropped before validation: {"stage_id":"a","x":1} is checked as
  // {"stage_id":"a"}. Declared members stay as sent and still have to pass the schema.
  std::erase_if(kept.members, [&](const auto& member) { return schema.field(member.first) == nullptr; });
  return validate(schema, kept);
}

Answer fetch(const Wiring& wiring, const exchanges::ExchangeSpec& spec) {
  auto store = wiring.credential_store();
  const auto loader = wiring.exchange_loader();
  // The wiring supplies the store, loader and clock, while the two limits bound how many trades a
  // page asks for and how many pages are read.
  JsonObject preview = exchanges::fetch_crypto_preview(spec.id, *store, loader, *wiring.env.clock,
                                                       exchanges::TRADE_PAGE_LIMIT, exchanges::MAX_TRADE_PAGES, wiring.env);
  Json answer(JsonObject{});  // the stage moved in, not copied
  answer.as_object()["preview"] = std::move(preview);
  return Answer::json(answer);
}

// The stage goes through the one import confirmation, with the origin the
// wiring's table finds by its name (the exchange fetch's for a crypto stage,
// also one written before stages named their origin).
Answer confirm(const Wiring& wiring, RequestContext& request) {
  const ValidatedBody body = declared_keys(request, CryptoConfirmRequest);
  const std::string& id = request.path_param("connector_id");
  // The confirm pattern accepts any text as the connector id, so an id that names no exchange is
  // refused here, before the stage is read.
  if (!exchanges::find_exchange(id)) throw FeatureOffError("connectors." + id);
  // The id is validated before read_crypto_stage uses it; keep that order.
  const std::string stage_id = exchanges::validate_stage_id(body.value.at("stage_id").as_string(), request.env());
  std::map<std::string, std::string> costs;
  // An entry whose value is not a string is skipped rather than turned into text.
  if (const Json* given = find_member(body.value, "costs"); given && given->is_object())
    for (const auto& entry : given->as_object())
      if (entry.value().is_string()) costs[std::string(entry.key())] = std::string(entry.value().as_string());
  const Json stage = stage_in_current_form(exchanges::read_crypto_stage(stage_id, request.env()),
                                          exchanges::IMPORT_ORIGIN_NAME);
  const imports::ImportOrigin& origin =
      origin_of_stage(stage, wiring.import_origins, exchanges::STAGE_NOT_FOUND_MESSAGE);
  // No idempotency key is read on this route, so the mutation id is left empty, unlike the file
  // import's confirmation, which requires one. The exchange id from the path is passed as the
  // channel the import came through.
  Json result = imports::confirm_import(
      stage, {.mutation_id = {}, .entered = std::move(costs), .through = id, .at = request.now()}, origin, request.env());
  return Answer::json(std::move(result.as_object()));
}

Answer save_credentials(const Wiring& wiring, const exchanges::ExchangeSpec& spec, RequestContext& request) {
  const ValidatedBody body = declared_keys(request, ExchangeCredentialsRequest);
  // The exchange's own switch is checked before any secret is read out of the body, so a disabled
  // exchange gets no keys stored.
  if (!exchanges::crypto_exchange_enabled(spec.id, nullptr, request.env())) throw FeatureOffError("connectors." + spec.id);
  const auto& fields = spec.secret_fields;
  std::vector<std::pair<std::string, std::string>> secrets;
  // All entries are collected before anything is stored. If the second of two fields is unknown,
  // the request is refused and the first is not saved either.
  for (const auto& entry : body.value.at("secrets").as_object()) {
    const std::string field(entry.key());
    if (std::find(fields.begin(), fields.end(), field) == fields.end())
      throw FinancialValidationError("secrets", replace_placeholder(ONLY_FIELDS_MESSAGE, "{fields}", join(fields)));
    // Surrounding white space from pasting is removed; a value that is not a string becomes empty
    // text.
    std::string value = trim(entry.value().is_string() ? std::string_view(entry.value().as_string()) : "");
    // A key pasted as PEM (a private key, or a secret that is one) is kept on
    // one line: the keystore entry cannot hold line breaks.
    if (field == "private_key" || (field == "api_secret" && value.find("-----BEGIN") != std::string::npos)) {
      try {
        value = exchanges::pem_to_line(value);
      } catch (const InvalidValueError& refusal) {
        // The refusal is reported under the field that held the bad key, so the caller can tell
        // which of several entries to correct.
        throw FinancialValidationError(field, refusal.what());
      }
    }
    secrets.emplace_back(field, std::move(value));
  }
  // Every value is registered before the store is called, so registration already covers anything
  // logged while saving. Keep this loop ahead of the store call.
  for (const auto& [field, value] : secrets) platform::register_secret(value);
  auto store = wiring.credential_store();
  store->set_connector_secrets(spec.id, secrets);
  return Answer::json(store->connector_status(spec.id, fields).to_json());
}

Answer remove_credentials(const Wiring& wiring, const exchanges::ExchangeSpec& spec, RequestContext& request) {
  // A missing header counts as empty text. The comparison is exact apart from surrounding spaces:
  // " abc " confirms the id abc, but "ABC" does not.
  const std::string confirmation = trim(request.header("X-Confirm-Record").value_or(""));
  if (confirmation != spec.id)
    throw FinancialValidationError("confirmation", replace_placeholder(CONFIRM_REMOVAL_MESSAGE, "{id}", spec.id));
  // Unlike saving, removal does not ask whether this exchange is enabled, so keys can still be
  // deleted after its own switch is turned off.
  auto store = wiring.credential_store();
  store->remove_connector(spec.id, spec.secret_fields);
  return Answer::json(store->connector_status(spec.id, spec.secret_fields).to_json());
}

}  // namespace

JsonArray exchange_listing_rows(const JsonObject& settings, app::CredentialStore& store,
                                const platform::Env& env) {
  // Pointers are sorted instead of the specifications, which leaves the shared list in its own
  // order and copies nothing. They are used after the loop that takes them, so the list must
  // outlive it.
  std::vector<const exchanges::ExchangeSpec*> sorted;
  for (const auto& spec : exchanges::exchange_specs()) sorted.push_back(&spec);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
  JsonArray rows;
  for (const auto* spec : sorted) {
    const JsonObject cursor = connectors::CursorStore(spec->id, env).read();
    JsonArray secret_fields;
    for (const auto& field : spec->secret_fields) secret_fields.emplace_back(field);
    JsonObject row;
    row["id"] = spec->id;
    row["name"] = spec->name;
    // The caller's settings are used for each row, so one listing judges all exchanges against the
    // same settings.
    row["enabled"] = exchanges::crypto_exchange_enabled(spec->id, &settings, env);
    row["secret_fields"] = std::move(secret_fields);
    // Only the status's "fields" part goes into the row, not the whole status that the save and
    // remove routes answer with.
    row["credentials"] = store.connector_status(spec->id, spec->secret_fields).to_json().as_object().at("fields");
    row["last_fetch"] = copy_or_null(cursor, "last_fetch");
    row["last_confirmed_at"] = copy_or_null(cursor, "last_confirmed_at");
    row["kind"] = "crypto_exchange";
    rows.emplace_back(std::move(row));
  }
  return rows;
}

Router exchange_router(const WiringPtr& wiring) {
  Router router(wiring_env(wiring), {"connectors"});
  for (const auto& spec : exchanges::exchange_specs()) {
    const std::string base = "/api/connectors/" + spec.id;
    // The handlers keep this pointer for as long as the router lives, so the specification list
    // must last as long and must not be rebuilt. The wiring is captured by value as its shared
    // pointer, which keeps it alive for them.
    const exchanges::ExchangeSpec* own = &spec;
    router.add({.method = "POST",
                .pattern = base + "/fetch",
                .handler = [wiring, own](RequestContext&) { return fetch(*wiring, *own); }});
    router.add({.method = "POST",
                .pattern = base + "/credentials",
                .reads_body = true,
                .body_choices = {&ExchangeCredentialsRequest},
                .body_drops_other_keys = true,
                .handler = [wiring, own](RequestContext& request) {
                  return save_credentials(*wiring, *own, request);
                }});
    router.add({.method = "DELETE",
                .pattern = base + "/credentials",
                .handler = [wiring, own](RequestContext& request) {
                  return remove_credentials(*wiring, *own, request);
                }});
  }
  // One pattern serves all exchanges here, so the handler is given no specification and has to
  // look up the id from the path itself.
  router.add({.method = "POST", .pattern = "/api/connectors/{connector_id}/confirm", .reads_body = true,
              .body_choices = {&CryptoConfirmRequest}, .body_drops_other_keys = true,
              .handler = wired(wiring, [](const Wiring& wired, RequestContext& request) { return confirm(wired, request); })});
  return router;
}

}  // namespace marrowkit::service
