// The Linux keystore: the freedesktop Secret Service through libsecret.
//
// Each call runs on a short-lived thread of its own and is waited for at
// most the time the caller allows; past it the call is cancelled and the
// keystore counts as not answering. libsecret's synchronous calls make a
// main context of their own, so they may run on any thread. The default
// service object libsecret keeps per process is dropped after any failure
// to reach it, so a keeper that was restarted is met afresh.

#include "marrowkit/platform/keystore.h"

#if defined(__linux__)

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

namespace marrowkit { using namespace core; }

namespace marrowkit::platform {

namespace {

// Stores, finds and deletes secrets by service and account, and reports whether the default
// collection can be used. read, write and remove check for a bus, then hand bounded a lambda that
// opens the service, builds an Attributes table and makes one libsecret call. Errors there go
// through fail, which picks the exception type, and bounded carries the exception back to the
// caller's thread. state uses bounded too, but its lambda returns a reason string where the others
// throw.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    // Zeroing the struct leaves the entries after "account" with a null name, which is how
    // libsecret finds the end of the attribute list.
    SecretSchema made{};
    made.name = SECRET_SERVICE_SCHEMA.data();
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0].name = "service";
    made.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    made.attributes[1].name = "account";
    made.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return made;
  }();
  return &schema;
}

// Whether a session bus is named at all. Without one GLib would try to
// start a bus of its own through X11; a keystore that is not there is
// simply not there.
bool session_bus_named() {
  // A non-empty address is enough by itself and is not tried out. Otherwise the runtime directory
  // must hold a socket: with /run/user/1000 that is /run/user/1000/bus, and a regular file of that
  // name does not count.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat status {};
  std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// One call's outcome, shared between the caller and the thread running it.
struct Call {
  // Guards done, value and error. cancellable is set at construction and used without the lock.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<std::string> value;
  std::exception_ptr error;
  GCancellable* cancellable = g_cancellable_new();
  Call() = default;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  ~Call() { g_object_unref(cancellable); }
};

using Work = std::function<std::optional<std::string>(GCancellable*)>;

// Runs work on a detached thread and waits up to limit for its outcome. Both sides share the Call,
// so whichever lets go last frees it. After a timeout work may still be running, so it must own
// everything it uses; what it ends with is then dropped.
std::optional<std::string> bounded(std::chrono::milliseconds limit, Work work) {
  auto call = std::make_shared<Call>();
  std::thread([call, work = std::move(work)] {
    std::optional<std::string> value;
    std::exception_ptr error;
    // An exception leaving a thread's function would end the process, so it is caught here and
    // rethrown on the waiting side.
    try {
      value = work(call->cancellable);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(call->mutex);
    call->value = std::move(value);
    call->error = error;
    call->done = true;
    call->finished.notify_all();
  }).detach();
  std::unique_lock lock(call->mutex);
  // The predicate makes a spurious wake-up harmless, and an outcome set before the wait began is
  // seen at once.
  if (!call->finished.wait_for(lock, limit, [&] { return call->done; })) {
    // Cancelling only asks the worker to stop and nothing joins it, so after a timeout a write or
    // removal may still have taken effect.
    g_cancellable_cancel(call->cancellable);
    throw KeystoreUnavailableError("the Secret Service did not answer in time", "timeout");
  }
  if (call->error) std::rethrow_exception(call->error);
  return std::move(call->value);
}

// A failure to reach the keeper (the bus, the service, a locked collection)
// as against a keeper that answered with a refusal.
bool unreachable(const GError* error) {
  // A cancelled call counts here as well, since GLib reports it as G_IO_ERROR_CANCELLED.
  return error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR ||
         (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
}

// Takes ownership of error, which must not be null. The message and both flags are worked out
// before it is freed. A G_DBUS_ERROR becomes "no_keeper" and SECRET_ERROR_IS_LOCKED becomes
// "locked"; any other SECRET_ERROR code becomes a plain KeystoreError.
[[noreturn]] void fail(GError* error, std::string_view what) {
  // The texts come from the bus and the keeper; none carries a secret.
  std::string message = std::string(what) + ": " + (error->message ? error->message : "unknown error");
  const bool away = unreachable(error);
  const bool locked = error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
  g_error_free(error);
  if (away) {
    secret_service_disconnect();
    throw KeystoreUnavailableError(message, locked ? "locked" : "no_keeper");
  }
  throw KeystoreError(message);
}

// The table borrows its keys and values: nothing is copied or freed with it, so both strings must
// outlive it. The lambdas ensure this by capturing their own copies.
struct Attributes {
  Attributes(const std::string& service, const std::string& account)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;
};

// The process's service object with a session open for secrets.
SecretService* open_service(GCancellable* cancellable) {
  GError* error = nullptr;
  // The reference returned belongs to the caller, who has to unref it.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
  if (!service) fail(error, "secret service");
  return service;
}

// Throws on the caller's thread before bounded is entered, so a missing bus costs neither a thread
// nor a wait.
void require_bus() {
  if (!session_bus_named()) throw KeystoreUnavailableError("no session bus", "no_session_bus");
}

}  // namespace

SecretServiceKeystore::SecretServiceKeystore(SecretServiceTimeouts timeouts) : timeouts_(timeouts) {}

// Gives the first unlocked match that has a secret, or nothing when no item matches. A locked
// match is reported only if no readable one was found.
std::optional<std::string> SecretServiceKeystore::read(std::string_view service, std::string_view account) {
  require_bus();
  return bounded(timeouts_.call, [service = std::string(service),
                                  account = std::string(account)](GCancellable* cancellable) -> std::optional<std::string> {
    SecretService* secrets = open_service(cancellable);
    Attributes attributes(service, account);
    GError* error = nullptr;
    // Without SECRET_SEARCH_ALL only one match would come back, and a locked one could hide a
    // readable one.
    GList* items = secret_service_search_sync(secrets, credential_schema(), attributes.table,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                              cancellable, &error);
    g_object_unref(secrets);
    if (error) fail(error, "search");
    std::optional<std::string> found;
    bool locked = false;
    for (GList* node = items; node && !found; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      if (SecretValue* value = secret_item_get_secret(item)) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // Copied by length, so embedded zero bytes survive, and before the unref, because bytes
        // belongs to value.
        found = std::string(bytes, length);
        secret_value_unref(value);
      }
    }
    // The list and its items are released before the throw below could skip it.
    g_list_free_full(items, g_object_unref);
    if (!found && locked) throw KeystoreUnavailableError("the item is in a locked collection", "locked");
    return found;
  });
}

void SecretServiceKeystore::write(std::string_view service, std::string_view account, std::string_view secret) {
  require_bus();
  bounded(timeouts_.write, [service = std::string(service), account = std::string(account),
                            secret = std::string(secret)](GCancellable* cancellable) -> std::optional<std::string> {
    SecretService* secrets = open_service(cancellable);
    Attributes attributes(service, account);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    const std::string label = "quillmarrow " + account;
    GError* error = nullptr;
    // An item in the collection with the same attributes is updated, so writing twice leaves one
    // item.
    secret_service_store_sync(secrets, credential_schema(), attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                              value, cancellable, &error);
    // Both references go before fail, which does not return.
    secret_value_unref(value);
    g_object_unref(secrets);
    if (error) fail(error, "store");
    return std::nullopt;
  });
}

void SecretServiceKeystore::remove(std::string_view service, std::string_view account) {
  require_bus();
  bounded(timeouts_.write, [service = std::string(service),
                            account = std::string(account)](GCancellable* cancellable) -> std::optional<std::string> {
    SecretService* secrets = open_service(cancellable);
    Attributes attributes(service, account);
    GError* error = nullptr;
    // FALSE without an error: nothing matched, which is no failure.
    secret_service_clear_sync(secrets, credential_schema(), attributes.table, cancellable, &error);
    g_object_unref(secrets);
    if (error) fail(error, "clear");
    return std::nullopt;
  });
}

// Checks in three steps: reach the service, resolve the "default" alias to a collection, then read
// that collection's Locked property. The first step that fails names the reason.
KeystoreState SecretServiceKeystore::state() {
  if (!session_bus_named()) return {false, "no_session_bus"};
  // Copied out so that the worker never reaches through this, which may be gone after a timeout.
  const auto call = timeouts_.call;
  try {
    std::optional<std::string> reason = bounded(call, [call](GCancellable* cancellable) -> std::optional<std::string> {
      GError* error = nullptr;
      SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
      if (!secrets) {
        const bool no_bus = error->domain == G_IO_ERROR;
        g_error_free(error);
        secret_service_disconnect();
        return std::string(no_bus ? "no_session_bus" : "no_keeper");
      }
      // The connection and the name are borrowed from secrets, so it is held until the last bus
      // call has returned.
      GDBusProxy* proxy = G_DBUS_PROXY(secrets);
      GDBusConnection* bus = g_dbus_proxy_get_connection(proxy);
      const gchar* keeper = g_dbus_proxy_get_name(proxy);
      // Each of the two bus calls may wait this long by itself; bounded still holds the whole
      // check to one limit.
      const auto wait = static_cast<gint>(call.count());
      GVariant* alias = g_dbus_connection_call_sync(bus, keeper, "/org/freedesktop/secrets",
                                                    "org.freedesktop.Secret.Service", "ReadAlias",
                                                    g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                    G_DBUS_CALL_FLAGS_NONE, wait, cancellable, &error);
      if (!alias) {
        g_error_free(error);
        g_object_unref(secrets);
        secret_service_disconnect();
        return std::string("no_keeper");
      }
      gchar* path = nullptr;
      g_variant_get(alias, "(o)", &path);
      g_variant_unref(alias);
      // The service answers "/" when no collection has the alias, so this case arrives as a
      // success and not as an error.
      if (!path || std::string_view(path) == "/") {
        g_free(path);
        g_object_unref(secrets);
        return std::string("no_collection");
      }
      GVariant* answer = g_dbus_connection_call_sync(
          bus, keeper, path, "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NONE, wait, cancellable, &error);
      g_free(path);
      g_object_unref(secrets);
      if (!answer) {
        g_error_free(error);
        return std::string("no_collection");
      }
      GVariant* boxed = nullptr;
      g_variant_get(answer, "(v)", &boxed);
      // Anything but a boolean true counts as unlocked.
      const bool locked = boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(boxed);
      if (boxed) g_variant_unref(boxed);
      g_variant_unref(answer);
      return std::string(locked ? "locked" : "");
    });
    // An empty reason is the lambda's sign that the collection is usable.
    if (!reason || reason->empty()) return {true, ""};
    return {false, *reason};
  } catch (const KeystoreError&) {
    return {false, "no_keeper"};
  }
}

}  // namespace marrowkit::platform

#endif
