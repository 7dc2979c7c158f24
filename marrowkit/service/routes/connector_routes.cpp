// The broker connectors over the local API, all behind the `connectors`
// switch: the listing with switches and which secrets are stored, saving and
// removing secrets, a fetch into a history preview (confirmed through the
// ordinary import confirmation), and setting rows of a fetch aside or
// putting them back. Secrets travel only inward: answers say which fields
// are stored, never what they hold. Bodies of these routes ignore keys they
// do not declare.

#include <algorithm>

#include "marrowkit/app/settings.h"
#include "marrowkit/connectors/connector.h"
#include "marrowkit/connectors/cursor_store.h"
#include "marrowkit/connectors/framework.h"
#include "marrowkit/core/text.h"
#include "marrowkit/platform/logging.h"
#include "marrowkit/core/request_json.h"
#include "marrowkit/service/features.h"
#include "marrowkit/service/messages.h"
#include "marrowkit/service/routes/exchange_routes.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/schema.h"

namespace marrowkit::service {

namespace {

const Schema ConnectorCredentialsRequest("ConnectorCredentialsRequest",
                                         {map_of("secrets", text("value")).items(1, 5)}, false);
const Schema SetAsideRequest("SetAsideRequest", {
    text("stage_id").len(1, 64),
    integer("row_number").between(0, 10000000),
    text("reason").len(1, 40),
});
const Schema PutBackRequest("PutBackRequest", {text("account_id").len(1, 200), text("event_id").len(1, 200)});

inline constexpr std::string_view ONLY_FIELDS_MESSAGE = "This connector takes only: {fields}.";
inline constexpr std::string_view CONFIRM_REMOVAL_MESSAGE = "Confirm removing the keys by sending {id}.";

// The body with only the schema's keys, validated.
ValidatedBody lenient_body(const RequestContext& request, const Schema& schema) {
  const std::string& bytes = request.raw_body();
  if (trim_view(bytes).empty()) return validate_body(schema, bytes);
  auto parsed = parse_request_json(bytes);
  if (!parsed || !parsed->is_object()) return validate_body(schema, bytes);
  BodyValue kept = *parsed;
  std::erase_if(kept.members, [&](const auto& member) { return schema.field(member.first) == nullptr; });
  return validate(schema, kept);
}

std::string join(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& field : fields) out += (out.empty() ? "" : ", ") + field;
  return out;
}

const connectors::Connector& known_connector(const RequestContext& request) {
  const std::string& id = request.path_param("connector_id");
  const connectors::Connector* connector = connectors::find_connector(id);
  if (!connector) throw FeatureOffError("connectors." + id);
  return *connector;
}

// Runs a framework call with its refusals in the answers of this router.
template <typename Call>
auto answering(Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const connectors::ConnectorOff& off) {
    throw FeatureOffError(off.feature());
  } catch (const connectors::ConnectorNotConfigured& missing) {
    throw HttpError(409, Json(missing.what()));
  } catch (const connectors::ConnectorError& failed) {
    throw HttpError(502, Json(failed.what()));
  }
}

Json nullable(const JsonObject& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value ? *value : Json(nullptr);
}

Answer list_connectors(RequestContext&) {
  const JsonObject settings = app::load_settings();
  auto store = get_credential_store();
  std::vector<const connectors::Connector*> sorted = connectors::registry();
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->id() < b->id(); });
  JsonArray rows;
  for (const connectors::Connector* connector : sorted) {
    const auto fields = connector->secret_fields();
    const JsonObject cursor = connectors::CursorStore(connector->id()).read();
    JsonArray secret_fields;
    for (const auto& field : fields) secret_fields.emplace_back(field);
    JsonObject row;
    row["id"] = connector->id();
    row["name"] = connector->name();
    row["enabled"] = connectors::connector_enabled(connector->id(), &settings);
    row["secret_fields"] = std::move(secret_fields);
    row["credentials"] = store->connector_status(connector->id(), fields).to_json().as_object().at("fields");
    row["last_fetch"] = nullable(cursor, "last_fetch");
    row["last_confirmed_at"] = nullable(cursor, "last_confirmed_at");
    row["kind"] = "broker";
    row["sign_in"] = nullptr;
    row["signed_in_fields"] = JsonArray{};
    rows.emplace_back(std::move(row));
  }
  for (auto& row : exchange_listing_rows(settings, *store)) rows.push_back(std::move(row));
  return Answer::json(JsonObject{{"connectors", std::move(rows)}});
}

Answer fetch_connector(RequestContext& request) {
  const std::string& id = request.path_param("connector_id");
  auto store = get_credential_store();
  auto transport = connectors::get_connector_transport();
  Json preview = answering([&] { return connectors::fetch_preview(id, *store, *transport, connectors::connector_sleep()); });
  return Answer::json(JsonObject{{"preview", std::move(preview)}});
}

Answer set_aside(RequestContext& request) {
  const ValidatedBody body = lenient_body(request, SetAsideRequest);
  const std::string& id = request.path_param("connector_id");
  JsonObject entry = answering([&] {
    return connectors::set_aside_row(id, body.value.at("stage_id").as_string(), body.value.at("row_number").as_int64(),
                                     body.value.at("reason").as_string());
  });
  return Answer::json(JsonObject{{"set_aside", std::move(entry)}});
}

Answer put_back(RequestContext& request) {
  const ValidatedBody body = lenient_body(request, PutBackRequest);
  const std::string& id = request.path_param("connector_id");
  JsonObject entry = answering([&] {
    return connectors::put_back_row(id, body.value.at("account_id").as_string(), body.value.at("event_id").as_string());
  });
  return Answer::json(JsonObject{{"put_back", std::move(entry)}});
}

Answer save_credentials(RequestContext& request) {
  const ValidatedBody body = lenient_body(request, ConnectorCredentialsRequest);
  const connectors::Connector& connector = known_connector(request);
  if (!connectors::connector_enabled(connector.id())) throw FeatureOffError("connectors." + connector.id());
  const auto fields = connector.secret_fields();
  std::vector<std::pair<std::string, std::string>> secrets;
  for (const auto& entry : body.value.at("secrets").as_object()) {
    const std::string field(entry.key());
    if (std::find(fields.begin(), fields.end(), field) == fields.end()) {
      throw FinancialValidationError("secrets", replace_placeholder(ONLY_FIELDS_MESSAGE, "{fields}", join(fields)));
    }
    secrets.emplace_back(field, trim(entry.value().is_string() ? std::string_view(entry.value().as_string()) : ""));
  }
  for (const auto& [field, value] : secrets) platform::register_secret(value);
  auto store = get_credential_store();
  store->set_connector_secrets(connector.id(), secrets);
  return Answer::json(store->connector_status(connector.id(), fields).to_json());
}

Answer remove_credentials(RequestContext& request) {
  const connectors::Connector& connector = known_connector(request);
  const std::string confirm = trim(request.header("X-Confirm-Record").value_or(""));
  if (confirm != connector.id()) {
    throw FinancialValidationError("confirmation", replace_placeholder(CONFIRM_REMOVAL_MESSAGE, "{id}", connector.id()));
  }
  const auto fields = connector.secret_fields();
  auto store = get_credential_store();
  store->remove_connector(connector.id(), fields);
  return Answer::json(store->connector_status(connector.id(), fields).to_json());
}

}  // namespace

Router connector_router() {
  connectors::install_connector_hooks();
  Router router({"connectors"});
  router.add({.method = "GET", .pattern = "/api/connectors", .handler = list_connectors});
  router.add({.method = "POST", .pattern = "/api/connectors/{connector_id}/fetch", .handler = fetch_connector});
  router.add({.method = "POST", .pattern = "/api/connectors/{connector_id}/set-aside", .handler = set_aside});
  router.add({.method = "POST", .pattern = "/api/connectors/{connector_id}/put-back", .handler = put_back});
  router.add({.method = "POST", .pattern = "/api/connectors/{connector_id}/credentials", .handler = save_credentials});
  router.add({.method = "DELETE", .pattern = "/api/connectors/{connector_id}/credentials", .handler = remove_credentials});
  return router;
}

}  // namespace marrowkit::service
