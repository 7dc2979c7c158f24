#pragma once
// The crypto exchanges' rows of the connector listing, shared with the
// broker connectors' router (service/routes/connector_routes.cpp).

#include "marrowkit/app/credential_store.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::service {

// One row per exchange, sorted by id: id, name, enabled, secret_fields,
// credentials, last_fetch, last_confirmed_at, kind "crypto_exchange". The
// cursors are read through `env`.
JsonArray exchange_listing_rows(const JsonObject& settings, app::CredentialStore& store,
                                const platform::Env& env);

}  // namespace marrowkit::service
