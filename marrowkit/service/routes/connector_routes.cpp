// The broker connectors over the local API, all behind the `connectors`
// switch: the listing with switches and which secrets are stored, saving and
// removing secrets, a fetch into a history preview (confirmed through the
// ordinary import confirmation), setting rows of a fetch aside or
// putting them back, and the browser sign-in (start, finish). Secrets travel
// only inward: answers say which fields are stored, never what they hold, and
// sign-in tokens go straight to the keystore. The listing asks the keystore
// whether it answers before it reads any field, and says whether it did
// (`keystore`, as the settings read has it). Bodies of these routes ignore
// keys they do not declare. Pending sign-ins live in process memory only,
// under one lock never held while a broker is called.

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "marrowkit/app/settings.h"
#include "marrowkit/connectors/connector.h"
#include "marrowkit/connectors/cursor_store.h"
#include "marrowkit/connectors/framework.h"
#include "marrowkit/connectors/messages.h"
#include "marrowkit/connectors/sign_in.h"
#include "marrowkit/core/json_fields.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/core/request_json.h"
#include "marrowkit/service/features.h"
#include "marrowkit/service/messages.h"
#include "marrowkit/service/routes/connector_answers.h"
#include "marrowkit/service/routes/exchange_routes.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/schema.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

using namespace connector_answers;

// Answers requests to list connectors, store or remove their secrets, fetch a preview, adjust
// fetched rows and sign in through the browser. Handlers that take a body pass it through
// lenient_body, then use the connector id from the path and leave the work to the connectors
// framework or the credential store. Sign-in spans two requests: start_sign_in keeps the values
// from authorize in a process-wide map under the connector id, and finish_sign_in hands them on
// with the redirected URL and stores the secrets that come back along with the refresh expiry.
// connector_router binds the handlers to their paths.
const Schema ConnectorCredentialsRequest("ConnectorCredentialsRequest",
                                         {map_of("secrets", text("value")).items(1, 5)}, false);
// Validation with this schema runs before the handler reads the three fields, which is why
// set_aside can use at() and as_string() on them without further checks.
const Schema SetAsideRequest("ConnectorSetAsideRequest", {
    text("stage_id").len(1, 64),
    integer("row_number").between(0, 10000000),
    text("reason").len(1, 40),
});
// Names the row by account and event, where setting aside names it by stage and row number.
const Schema PutBackRequest("ConnectorPutBackRequest", {text("account_id").len(1, 200), text("event_id").len(1, 200)});
const Schema SignInFinishRequest("SignInFinishRequest", {text("redirected_url").len(10, 4096)});

// The {fields} and {id} markers must be spelled exactly as the replace_placeholder calls below
// spell them, or the sentence goes out with the marker still in it.
inline constexpr std::string_view ONLY_FIELDS_MESSAGE = "This connector takes only: {fields}.";
inline constexpr std::string_view CONFIRM_REMOVAL_MESSAGE = "Confirm removing the keys by sending {id}.";

// The body with only the schema's keys, validated.
ValidatedBody lenient_body(const RequestContext& request, const Schema& schema) {
  const std::string& bytes = request.raw_body();
  // Blank bytes, and below also bytes that do not parse or are not an object, go to validate_body
  // unchanged, so the ordinary validation words the answer for them.
  if (trim_view(bytes).empty()) return validate_body(schema, bytes);
  auto parsed = parse_request_json(bytes);
  if (!parsed || !parsed->is_object()) return validate_body(schema, bytes);
  BodyValue kept = *parsed;
  // Only top-level keys are dropped: {"stage_id": "s", "row_number": 3, "reason": "r", "extra": 1}
  // reaches validation without "extra", while names inside a nested map such as "secrets" stay and
  // are checked by save_credentials.
  std::erase_if(kept.members, [&](const auto& member) { return schema.field(member.first) == nullptr; });
  return validate(schema, kept);
}

// An id that is not found gets the same FeatureOffError as a switched-off connector, so the answer
// does not tell the two apart. The result refers to the object find_connector returned and is not
// a copy.
const connectors::Connector& known_connector(const RequestContext& request) {
  const std::string& id = request.path_param("connector_id");
  const connectors::Connector* connector = connectors::find_connector(id);
  if (!connector) throw FeatureOffError("connectors." + id);
  return *connector;
}

Answer list_connectors(const Wiring& wiring, RequestContext& request) {
  // Read once and passed to the switch check of each row, so the whole listing is judged by the
  // same settings.
  const JsonObject settings = app::load_settings(request.env());
  auto store = wiring.credential_store();
  // One state check first: a keystore that does not answer it is asked for
  // no field (each would read as not stored), so the listing waits for one
  // unanswered call at most, and says why below.
  store->keystore_status();
  // The sort works on this local vector of pointers and orders the brokers by id, which keeps the
  // listing stable whatever the order of registration.
  std::vector<const connectors::Connector*> sorted = connectors::registry();
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->id() < b->id(); });
  JsonArray rows;
  for (const connectors::Connector* connector : sorted) {
    const auto fields = connector->secret_fields();
    // The cursor holds what earlier fetches and sign-ins left behind; the dates taken from it
    // below become null when they are absent.
    const JsonObject cursor = connectors::CursorStore(connector->id(), request.env()).read();
    JsonArray secret_fields;
    for (const auto& field : fields) secret_fields.emplace_back(field);
    JsonObject row;
    row["id"] = connector->id();
    row["name"] = connector->name();
    row["enabled"] = connectors::connector_enabled(connector->id(), &settings, request.env());
    row["secret_fields"] = std::move(secret_fields);
    // Only the "fields" part of the status goes into the row; at() throws if the status has no
    // such member.
    row["credentials"] = store->connector_status(connector->id(), fields).to_json().as_object().at("fields");
    row["last_fetch"] = copy_or_null(cursor, "last_fetch");
    row["last_confirmed_at"] = copy_or_null(cursor, "last_confirmed_at");
    row["kind"] = "broker";
    const connectors::BrowserSignInConnector* sign_in = connectors::as_sign_in(connector);
    // Null means that the connector has no browser sign-in. One that has it gets an object even
    // before the first sign-in, with a null refresh_expires_at inside, so a client can tell the
    // two cases apart.
    row["sign_in"] = sign_in ? Json(JsonObject{{"refresh_expires_at", copy_or_null(cursor, "refresh_expires_at")}}) : Json(nullptr);
    JsonArray signed_in_fields;
    if (sign_in)
      for (const auto& field : sign_in->signed_in_fields()) signed_in_fields.emplace_back(field);
    // Present in each broker row, as an empty array when there is no browser sign-in.
    row["signed_in_fields"] = std::move(signed_in_fields);
    rows.emplace_back(std::move(row));
  }
  // Exchange rows follow the sorted brokers as a block and are not merged into their id order.
  // They use the same settings and the same store object as the rows above.
  for (auto& row : exchange_listing_rows(settings, *store, request.env())) rows.push_back(std::move(row));
  return Answer::json(JsonObject{{"connectors", std::move(rows)}, {"keystore", store->last_keystore_status().to_json()}});
}

// Does no lookup or switch check of its own: the id goes to fetch_preview as sent, and refusals
// come from there.
Answer fetch_connector(const Wiring& wiring, RequestContext& request) {
  const std::string& id = request.path_param("connector_id");
  auto store = wiring.credential_store();
  auto transport = wiring.connector_transport();
  // The pauses are derived from the same transport that makes the calls, so the two must be passed
  // as a pair.
  Json preview = connectors::fetch_preview(id, *store, *transport, connectors::pauses_of(*transport), request.env());
  Json answer(JsonObject{});  // the stage moved in, not copied
  answer.as_object()["preview"] = std::move(preview);
  return Answer::json(answer);
}

// Validates first, then passes the stage, the row, the reason and the request's own time to the
// framework; the entry it returns is answered as it stands.
Answer set_aside(RequestContext& request) {
  const ValidatedBody body = lenient_body(request, SetAsideRequest);
  const std::string& id = request.path_param("connector_id");
  JsonObject entry =
      connectors::set_aside_row(id, body.value.at("stage_id").as_string(), body.value.at("row_number").as_int64(),
                                body.value.at("reason").as_string(), request.now(), request.env());
  return Answer::json(JsonObject{{"set_aside", std::move(entry)}});
}

Answer put_back(RequestContext& request) {
  const ValidatedBody body = lenient_body(request, PutBackRequest);
  const std::string& id = request.path_param("connector_id");
  JsonObject entry = connectors::put_back_row(id, body.value.at("account_id").as_string(),
                                              body.value.at("event_id").as_string(), request.now(), request.env());
  return Answer::json(JsonObject{{"put_back", std::move(entry)}});
}

// Checks run from the body to the connector to its switch to the field names, and the store is
// touched only after all of them pass. A request with one good and one unknown field name
// therefore saves nothing.
Answer save_credentials(const Wiring& wiring, RequestContext& request) {
  const ValidatedBody body = lenient_body(request, ConnectorCredentialsRequest);
  const connectors::Connector& connector = known_connector(request);
  // The null settings argument replaces the loaded settings that list_connectors passes, since a
  // single connector is checked here.
  if (!connectors::connector_enabled(connector.id(), nullptr, request.env())) throw FeatureOffError("connectors." + connector.id());
  const auto fields = connector.secret_fields();
  std::vector<std::pair<std::string, std::string>> secrets;
  for (const auto& entry : body.value.at("secrets").as_object()) {
    const std::string field(entry.key());
    // The allowed names come from the connector itself, and the refusal lists all of them, joined
    // with a comma and a space.
    if (std::find(fields.begin(), fields.end(), field) == fields.end()) {
      throw FinancialValidationError("secrets", replace_placeholder(ONLY_FIELDS_MESSAGE, "{fields}", join(fields)));
    }
    // Whitespace around a pasted value is removed; a value that is not a string becomes an empty
    // string.
    secrets.emplace_back(field, trim(entry.value().is_string() ? std::string_view(entry.value().as_string()) : ""));
  }
  // All values are registered before the first of them is handed to the store, so the order of
  // these steps matters.
  for (const auto& [field, value] : secrets) platform::register_secret(value);
  auto store = wiring.credential_store();
  store->set_connector_secrets(connector.id(), secrets);
  // The status is read again after the write, so the answer shows what the store reports and not
  // what the request asked for.
  return Answer::json(store->connector_status(connector.id(), fields).to_json());
}

// The connector's own switch is not checked here, unlike in save_credentials, so keys can still be
// removed after that connector has been switched off.
Answer remove_credentials(const Wiring& wiring, RequestContext& request) {
  const connectors::Connector& connector = known_connector(request);
  const std::string confirm = trim(request.header("X-Confirm-Record").value_or(""));
  // The header must equal the id exactly, including case, once outer whitespace is trimmed. A
  // missing header becomes an empty string and is refused with the sentence that names the
  // expected id.
  if (confirm != connector.id()) {
    throw FinancialValidationError("confirmation", replace_placeholder(CONFIRM_REMOVAL_MESSAGE, "{id}", connector.id()));
  }
  const auto fields = connector.secret_fields();
  auto store = wiring.credential_store();
  store->remove_connector(connector.id(), fields);
  return Answer::json(store->connector_status(connector.id(), fields).to_json());
}

// ------------------------------------------------------------ browser sign-in

constexpr std::chrono::seconds SIGN_IN_TTL_SECONDS{600};

// Holds what authorize returned until the browser comes back. The start is a monotonic time, so a
// change of the wall clock cannot lengthen or shorten the wait.
struct PendingSignIn {
  std::chrono::steady_clock::time_point started;
  connectors::Credentials values;
};

// A function-local static is built on first use, and C++ guarantees that concurrent first calls
// build it once.
std::mutex& pending_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Hold pending_mutex around each access. There is one entry for a connector id, so starting again
// replaces the earlier attempt.
std::map<std::string, PendingSignIn>& pending_sign_ins() {
  static std::map<std::string, PendingSignIn> pending;
  return pending;
}

// The switched-on browser sign-in connector of the path and its saved app fields.
std::pair<const connectors::BrowserSignInConnector*, connectors::Credentials> sign_in_connector(
    const RequestContext& request, app::CredentialStore& store) {
  const std::string& id = request.path_param("connector_id");
  const auto* connector = connectors::as_sign_in(connectors::find_connector(id));
  // A connector without browser sign-in gets the same refusal as one that is switched off.
  if (!connector || !connectors::connector_enabled(id, nullptr, request.env())) throw FeatureOffError("connectors." + id);
  connectors::Credentials app;
  std::vector<std::string> missing;
  // Goes through all app fields before refusing, so one answer names everything missing. A stored
  // but empty value counts as missing.
  for (const auto& field : connector->app_fields()) {
    auto value = store.get_connector_secret(connector->id(), field);
    if (value && !value->empty()) {
      app[field] = *value;
    } else {
      missing.push_back(field);
    }
  }
  if (!missing.empty()) {
    // App keys the keystore did not answer for are not known to be missing.
    if (store.keystore_unanswered()) throw HttpError(ErrorKind::conflict, Json(app::KEYSTORE_NO_KEEPER_MESSAGE));
    throw HttpError(ErrorKind::conflict, Json(replace_placeholder(
                             replace_placeholder(connectors::SAVE_APP_FIELDS_MESSAGE, "{name}", connector->name()),
                             "{fields}", join(missing))));
  }
  // The pointer is not owned by the caller; the app fields are moved out and belong to it.
  return {connector, std::move(app)};
}

Answer start_sign_in(const Wiring& wiring, RequestContext& request) {
  auto store = wiring.credential_store();
  const auto chosen = sign_in_connector(request, *store);
  const connectors::BrowserSignInConnector* connector = chosen.first;
  const connectors::Credentials& app = chosen.second;
  // Runs before the lock is taken; the guarded block below only stores the result.
  connectors::SignInStart start = connector->authorize(app);
  for (const auto& [field, value] : start.pending) platform::register_secret(value);
  {
    std::lock_guard guard(pending_mutex());
    // The pending values are moved into the map, so start.pending must not be read after this;
    // authorize_url is a separate member and is still intact for the answer.
    pending_sign_ins()[connector->id()] = PendingSignIn{request.env().clock->monotonic(), std::move(start.pending)};
  }
  return Answer::json(JsonObject{{"authorize_url", start.authorize_url}, {"callback_url", connector->callback_url()}});
}

Answer finish_sign_in(const Wiring& wiring, RequestContext& request) {
  const ValidatedBody body = lenient_body(request, SignInFinishRequest);
  auto store = wiring.credential_store();
  const auto chosen = sign_in_connector(request, *store);
  const connectors::BrowserSignInConnector* connector = chosen.first;
  const connectors::Credentials& app = chosen.second;
  // Stays empty when no attempt is stored, and the connector is then called with empty pending
  // values.
  connectors::Credentials pending;
  {
    std::lock_guard guard(pending_mutex());
    auto found = pending_sign_ins().find(connector->id());
    if (found != pending_sign_ins().end() && !found->second.values.empty()) {
      // The limit is exceeded only beyond 600 seconds: an attempt aged exactly 600 is still
      // accepted, one aged 601 is erased and refused.
      if (request.env().clock->monotonic() - found->second.started > SIGN_IN_TTL_SECONDS) {
        pending_sign_ins().erase(found);
        throw FinancialValidationError("redirected_url", std::string(connectors::SIGN_IN_TOO_OLD_MESSAGE));
      }
      // Copied, not moved, so the entry survives if the broker call below throws, and the user can
      // try again within the time limit.
      pending = found->second.values;
    }
  }
  auto transport = wiring.connector_transport();
  // Called with the lock released, so a slow broker does not hold up sign-ins of other connectors.
  const connectors::SecretList secrets =
      connector->finish_sign_in(*transport, app, body.value.at("redirected_url").as_string(), pending);
  {
    std::lock_guard guard(pending_mutex());
    // Erases by key because the lock was released in between, and the iterator found earlier may
    // no longer be valid. It is reached only when the connector returned without throwing.
    pending_sign_ins().erase(connector->id());
  }
  for (const auto& [field, value] : secrets) platform::register_secret(value);
  // The secrets are stored before the expiry is written, so a store that throws leaves no new
  // expiry date for tokens that were not saved.
  store->set_connector_secrets(connector->id(), secrets);
  const std::string expires = connectors::timestamp_after(*request.env().clock, connector->refresh_lifetime());
  connectors::CursorStore(connector->id(), request.env()).write(JsonObject{{"refresh_expires_at", expires}});
  return Answer::json(JsonObject{{"signed_in", true}, {"refresh_expires_at", expires}});
}

}  // namespace

// The body schemas named here must match the ones the handlers give to lenient_body, because the
// handlers do the validation themselves. Handlers that need the store or the transport are bound
// through wired; set_aside and put_back take the request alone.
Router connector_router(const WiringPtr& wiring) {
  Router router(wiring_env(wiring), {"connectors"});
  router.add({.method = "GET", .pattern = "/api/connectors", .handler = wired(wiring, list_connectors)});
  router.add({.method = "POST", .pattern = "/api/connectors/{connector_id}/fetch",
              .handler = wired(wiring, fetch_connector)});
  router.add({.method = "POST", .pattern = "/api/connectors/{connector_id}/set-aside", .reads_body = true,
              .body_choices = {&SetAsideRequest}, .body_drops_other_keys = true, .handler = set_aside});
  router.add({.method = "POST", .pattern = "/api/connectors/{connector_id}/put-back", .reads_body = true,
              .body_choices = {&PutBackRequest}, .body_drops_other_keys = true, .handler = put_back});
  router.add({.method = "POST", .pattern = "/api/connectors/{connector_id}/credentials", .reads_body = true,
              .body_choices = {&ConnectorCredentialsRequest}, .body_drops_other_keys = true,
              .handler = wired(wiring, save_credentials)});
  router.add({.method = "DELETE", .pattern = "/api/connectors/{connector_id}/credentials",
              .handler = wired(wiring, remove_credentials)});
  router.add({.method = "POST", .pattern = "/api/connectors/{connector_id}/sign-in",
              .handler = wired(wiring, start_sign_in)});
  router.add({.method = "POST", .pattern = "/api/connectors/{connector_id}/sign-in/finish", .reads_body = true,
              .body_choices = {&SignInFinishRequest}, .body_drops_other_keys = true,
              .handler = wired(wiring, finish_sign_in)});
  return router;
}

}  // namespace marrowkit::service
