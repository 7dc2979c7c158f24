#pragma once
// The crypto exchanges' rows of the connector listing, shared with the
// broker connectors' router (service/routes/connector_routes.cpp).

#include "marrowkit/app/credential_store.h"
#include "marrowkit/core/json_io.h"

namespace marrowkit::service {

// One row per exchange, sorted by id: id, name, enabled, secret_fields,
// credentials, last_fetch, last_confirmed_at, kind "crypto_exchange".
JsonArray exchange_listing_rows(const JsonObject& settings, app::CredentialStore& store);

}  // namespace marrowkit::service
