// The desktop's own routes of the phone link, on the loopback service behind
// the session token: pairing, the LAN listener's status, paired phones, the
// synced folder (mobile_router) and the capture inbox (captures_router).
// Every route is guarded by the `mobile_link` switch. None takes an
// Idempotency-Key: the one way from the inbox into the records is a preview
// staged here, confirmed by the ordinary import confirmation.

#include <regex>

#include "marrowkit/core/text.h"
#include "marrowkit/phone/capture_review.h"
#include "marrowkit/phone/folder.h"
#include "marrowkit/phone/inbox.h"
#include "marrowkit/phone/link.h"
#include "marrowkit/phone/messages.h"
#include "marrowkit/phone/photos.h"
#include "marrowkit/phone/protocol.h"
#include "marrowkit/platform/clock.h"
#include "marrowkit/service/features.h"
#include "marrowkit/service/phone_lan.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/storage/primitives.h"

namespace marrowkit { using namespace core; }
namespace marrowkit { using namespace storage; }

namespace marrowkit::service {

namespace {

// Both routers and the import origin below use this one name, so the routes and the confirmation
// of a staged preview depend on the same switch.
constexpr std::string_view FEATURE = "mobile_link";
constexpr std::string_view NO_PHONE_DETAIL = "No phone with that id is paired.";
constexpr std::string_view NO_PHOTO_DETAIL = "No photo from the phone is on this computer for that entry.";
constexpr std::string_view CONFIRM_FOLDER_MESSAGE = "Confirm by sending folder.";
constexpr std::string_view CAPTURE_ID_MESSAGE = "Use an entry id from the phone.";

// Checks the form of an id and returns it unchanged; PREVIEW_REQUEST applies it to each listed id,
// so a malformed one is refused while the body is validated, before preview runs.
std::string capture_id_form(std::string_view text) {
  if (!phone::is_capture_id(text)) throw InvalidValueError(std::string(CAPTURE_ID_MESSAGE));
  return std::string(text);
}

const Schema FOLDER_REQUEST("FolderRequest", {core::text("path").len(1, phone::MAX_PATH)});
// Both members are optional, so a choice may name an account, an option, both or neither.
const Schema CHOICE("Choice", {core::text("account_id").max_len(200).opt(), core::text("option_id").max_len(200).opt()});
// At least one id is required and MAX_PREVIEW is the ceiling. The choices default to an empty
// object, which lets preview read that member without testing for it. The keys of the map are not
// checked by this schema, so preview checks them itself.
const Schema PREVIEW_REQUEST(
    "PreviewRequest",
    {core::list_of("capture_ids", core::normalised("capture_ids", capture_id_form, std::string(CAPTURE_ID_MESSAGE)))
         .items(1, phone::MAX_PREVIEW),
     core::map_of("choices", core::nested("choices", CHOICE)).def(JsonObject{})});
const Schema SET_ASIDE_REQUEST("SetAsideRequest",
                               {core::choice("reason", {"recorded_by_hand", "not_needed", "broker_fetch"})});

// Listing and unpairing both answer through this helper, so the front end gets the same shape from
// either and sees the remaining phones straight after an unpairing.
Json devices_json(const platform::Env& env) {
  JsonArray devices;
  for (const auto& device : phone::list_devices(env)) devices.push_back(device.to_json());
  return JsonObject{{"devices", std::move(devices)}};
}

Answer start_pairing(RequestContext& request) { return Answer::json(phone::start_pairing({}, request.env()).to_json()); }

// The request is left unnamed because the answer depends only on the link held by the wiring.
Answer link_status(const Wiring& wiring, RequestContext&) {
  return Answer::json(phone_link_status(wiring.phone_link.get()));
}

Answer list_devices(RequestContext& request) { return Answer::json(devices_json(request.env())); }

// Works in a fixed order: confirmation, unpairing, then forgetting the device. An id that unpair
// does not recognise ends in a not-found answer, and forget_device is not reached.
Answer unpair_device(const Wiring& wiring, RequestContext& request) {
  const std::string& device = request.path_param("device_id");
  // Surrounding blanks in the header are ignored, so " d1 " confirms d1, but a missing header
  // becomes an empty string and is refused for a non-empty id.
  if (trim(request.header("X-Confirm-Record").value_or("")) != device)
    throw FinancialValidationError("confirmation", "Confirm unpairing by sending " + device + ".");
  auto store = wiring.credential_store();
  if (!phone::unpair(*store, device, request.env())) throw HttpError(ErrorKind::not_found, Json(NO_PHONE_DETAIL));
  phone::forget_device(device, request.env());
  return Answer::json(devices_json(request.env()));
}

Answer folder_status(RequestContext& request) { return Answer::json(phone::status(request.env())); }

// The folder is set before the snapshots are written, and the status is read last so that it
// describes the state after both steps. If writing throws, set_folder has already run.
Answer choose_folder(const Wiring& wiring, RequestContext& request) {
  phone::set_folder(request.body().at("path").as_string(), request.env());
  auto store = wiring.credential_store();
  const int written = phone::write_snapshots(*store, true, request.env());
  Json answer = phone::status(request.env());
  // Adds the count returned by write_snapshots to the status object, so this answer carries one
  // member more than the plain folder status.
  answer.as_object()["written"] = written;
  return Answer::json(answer);
}

// There is no id to repeat for the folder, so the confirmation is the fixed word folder, compared
// after trimming.
Answer stop_folder(RequestContext& request) {
  if (trim(request.header("X-Confirm-Record").value_or("")) != "folder")
    throw FinancialValidationError("confirmation", std::string(CONFIRM_FOLDER_MESSAGE));
  phone::clear_folder(request.env());
  return Answer::json(phone::status(request.env()));
}

Answer inbox(RequestContext& request) { return Answer::json(phone::inbox_view(request.env())); }

// Turns the validated body into the ids and choices that preview_captures takes. The choices are
// rebuilt rather than passed on, because their keys still need checking and their null members
// must go.
Answer preview(RequestContext& request) {
  std::vector<std::string> ids;
  for (const Json& id : request.body().at("capture_ids").as_array()) ids.emplace_back(id.as_string());
  phone::CaptureChoices choices;
  for (const auto& item : request.body().at("choices").as_object()) {
    // A malformed key refuses the whole request before any preview is made.
    if (!phone::is_capture_id(item.key())) throw FinancialValidationError("choices", std::string(CAPTURE_ID_MESSAGE));
    JsonObject choice;
    // Absent and null members are dropped: a choice names only what was picked.
    for (const auto& member : item.value().as_object())
      if (!member.value().is_null()) choice[member.key()] = member.value();
    // With {"account_id": "a1", "option_id": null} only account_id is stored; a choice whose
    // members are all null is still stored, as an empty object.
    choices[std::string(item.key())] = std::move(choice);
  }
  return Answer::json(phone::preview_captures(ids, choices, request.env()));
}

// Checks the form of the id only; whether the inbox holds it is decided by the operation called
// afterwards. A malformed id is answered as not found, not as a validation error, because it is
// part of the path.
std::string known_capture(const RequestContext& request) {
  const std::string& id = request.path_param("capture_id");
  if (!phone::is_capture_id(id)) throw HttpError(ErrorKind::not_found, Json(phone::NO_ENTRY_DETAIL));
  return id;
}

// An id the inbox does not hold is answered by its error (phone::CaptureNotFound).
Answer change_capture(const std::function<Json()>& change) { return Answer::json(JsonObject{{"capture", change()}}); }

Answer set_aside(RequestContext& request) {
  const std::string id = known_capture(request);
  const std::string reason(request.body().at("reason").as_string());
  // The lambda captures id and reason by reference, which holds because change_capture runs it
  // before returning.
  return change_capture([&] { return phone::set_aside(id, reason, request.now(), request.env()); });
}

Answer put_back(RequestContext& request) {
  const std::string id = known_capture(request);
  return change_capture([&] { return phone::put_back(id, request.now(), request.env()); });
}

// A malformed id, an entry with no photo file and a file whose bytes cannot be had all lead to the
// same not-found answer, since each leaves bytes empty.
Answer photo(RequestContext& request) {
  const std::string& id = request.path_param("capture_id");
  std::optional<std::filesystem::path> file;
  // The route gives other a default of false, so the member is present and boolean here even when
  // the query omits it.
  if (phone::is_capture_id(id)) file = phone::photo_file(id, request.params().at("other").as_bool(), request.env());
  std::optional<std::string> bytes;
  if (file) bytes = storage::read_store_bytes(*file, request.env());
  if (!bytes) throw HttpError(ErrorKind::not_found, Json(NO_PHOTO_DETAIL));
  Answer answer = Answer::bytes(std::move(*bytes), "image/jpeg");
  // no-store tells the browser not to keep a copy of the photo, and nosniff makes it hold to the
  // declared image/jpeg type.
  answer.headers.emplace_back("Cache-Control", "no-store");
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return answer;
}

}  // namespace

// Gives the import confirmation a check that runs enforce_feature when called, so the switch
// counts at confirmation time and not only when the preview was staged.
std::shared_ptr<const imports::ImportOrigin> capture_import_origin() {
  // The switch is read through the confirmation's Env, as the origin's own
  // stage check reads it.
  return phone::capture_import_origin([](const platform::Env& env) { enforce_feature(FEATURE, env); });
}

// Handlers that need the phone link or the credential store are bound to the wiring with wired;
// the others need only the request.
Router mobile_router(const WiringPtr& wiring) {
  Router router(wiring_env(wiring), {std::string(FEATURE)});
  router.add({.method = "POST", .pattern = "/api/mobile/pairings", .handler = start_pairing});
  router.add({.method = "GET", .pattern = "/api/mobile/status", .handler = wired(wiring, link_status)});
  router.add({.method = "GET", .pattern = "/api/mobile/devices", .handler = list_devices});
  router.add({.method = "DELETE", .pattern = "/api/mobile/devices/{device_id}",
              .handler = wired(wiring, unpair_device)});
  router.add({.method = "GET", .pattern = "/api/mobile/folder", .handler = folder_status});
  router.add({.method = "PUT", .pattern = "/api/mobile/folder", .body = &FOLDER_REQUEST,
              .handler = wired(wiring, choose_folder)});
  router.add({.method = "DELETE", .pattern = "/api/mobile/folder", .handler = stop_folder});
  return router;
}

// These handlers work from the request and its Env alone, so this router takes the Env directly
// instead of the wiring.
Router captures_router(const SharedEnv& env) {
  Router router(env, {std::string(FEATURE)});
  router.add({.method = "GET", .pattern = "/api/mobile/inbox", .handler = inbox});
  router.add({.method = "POST", .pattern = "/api/mobile/inbox/preview", .body = &PREVIEW_REQUEST, .handler = preview});
  router.add({.method = "POST", .pattern = "/api/mobile/inbox/{capture_id}/set-aside", .body = &SET_ASIDE_REQUEST,
              .handler = set_aside});
  router.add({.method = "POST", .pattern = "/api/mobile/inbox/{capture_id}/put-back", .handler = put_back});
  // The default for other is what allows the photo handler to read it without a presence check.
  router.add({.method = "GET", .pattern = "/api/mobile/inbox/{capture_id}/photo",
              .query = {core::boolean("other").def(false)}, .handler = photo});
  return router;
}

}  // namespace marrowkit::service
