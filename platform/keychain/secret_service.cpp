// The Secret Service store through libsecret, opened at run time. GLib stays
// inside this file.
#include <libsecret/secret.h>
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "keychain/keychain.hpp"
#include "util/files.hpp"

namespace kavio::platform::keychain {

namespace {

constexpr const char* SCHEMA_NAME = "org.kavio.keychain.GenericPassword";
constexpr const char* SECRETS_NAME = "org.freedesktop.secrets";
constexpr int PROBE_TIMEOUT_MS = 2000;

#define KAVIO_SECRET_FUNCTIONS(X) X(secret_schema_new) X(g_hash_table_new) X(g_str_hash) X(g_str_equal) X(g_hash_table_insert) X(g_hash_table_unref) X(g_bus_get_sync) X(g_clear_error) X(g_dbus_connection_set_exit_on_close) X(g_object_unref) X(secret_service_disconnect) X(g_dbus_connection_call_sync) X(g_variant_new) X(g_variant_get) X(g_variant_unref) X(secret_password_lookupv_sync) X(secret_password_free) X(secret_password_storev_sync) X(secret_password_clearv_sync) X(secret_password_searchv_sync) X(secret_retrievable_get_attributes) X(g_hash_table_lookup) X(g_list_free_full)

// libsecret and GLib are opened on first use, not at program start: most
// commands of the core never touch the keychain, and loading GLib costs
// every one of them (mostly relocations) for nothing.
struct Api {
#define KAVIO_SECRET_API(name) decltype(&::name) name = nullptr;
  KAVIO_SECRET_FUNCTIONS(KAVIO_SECRET_API)
#undef KAVIO_SECRET_API
};

// None when the library is not installed: the Secret Service then counts as
// unreachable.
const Api* load_api() {
  void* lib = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  static Api api;
  // dlsym on the library's handle also searches what it depends on (GLib).
#define KAVIO_SECRET_API(name)                                          \
  api.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name)); \
  if (!api.name) return nullptr;
  KAVIO_SECRET_FUNCTIONS(KAVIO_SECRET_API)
#undef KAVIO_SECRET_API
  return &api;
}

const Api* api_or_null() {
  static const Api* api = load_api();
  return api;
}

const Api& api() {
  const Api* a = api_or_null();
  if (!a) throw std::runtime_error("secret service library unavailable");
  return *a;
}


// libsecret's shared service object is used from one call at a time; a call
// stuck behind a hung one is cut off by the runner's deadline.
std::mutex& service_mu() {
  static std::mutex mu;
  return mu;
}

const SecretSchema* schema() {
  static const SecretSchema* s = api().secret_schema_new(SCHEMA_NAME, SECRET_SCHEMA_NONE, "service",
                                                   SECRET_SCHEMA_ATTRIBUTE_STRING, "account",
                                                   SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return s;
}

class Attributes {
 public:
  // The table points into the callers' strings, which outlive it: no copy
  // (an optional<string> made from a string would be a temporary).
  Attributes(const std::string& service, const std::string* account)
      : table_(api().g_hash_table_new(api().g_str_hash, api().g_str_equal)) {
    api().g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    if (account) api().g_hash_table_insert(table_, const_cast<char*>("account"), const_cast<char*>(account->c_str()));
  }
  ~Attributes() { api().g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

// A session bus without autolaunch: GLib would otherwise try to start one of
// its own (through X11) when no address is known.
bool session_bus_known() {
  if (util::env_nonempty("DBUS_SESSION_BUS_ADDRESS")) return true;
  auto runtime = util::env_nonempty("XDG_RUNTIME_DIR");
  if (!runtime) return false;
  std::error_code ec;
  return std::filesystem::is_socket(std::filesystem::path(*runtime) / "bus", ec);
}

// The shared session connection with exit-on-close off: by default GLib ends
// the whole process when the session bus goes away (a logout).
GDBusConnection* session_bus() {
  if (!session_bus_known()) return nullptr;
  GError* error = nullptr;
  GDBusConnection* bus = api().g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    api().g_clear_error(&error);
    return nullptr;
  }
  api().g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

void require_bus() {
  GDBusConnection* bus = session_bus();
  if (!bus) throw std::runtime_error("secret service unreachable");
  api().g_object_unref(bus);
}

// Drops libsecret's cached service after an error so that the next call
// opens a fresh session (say, after the daemon restarted).
[[noreturn]] void fail(GError* error) {
  api().g_clear_error(&error);
  api().secret_service_disconnect();
  throw std::runtime_error("secret service call failed");
}

}  // namespace

bool secret_service_reachable() {
  std::lock_guard<std::mutex> lock(service_mu());
  if (!session_bus_known() || !api_or_null()) return false;
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  GError* error = nullptr;
  GVariant* reply = api().g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      api().g_variant_new("(s)", SECRETS_NAME), reinterpret_cast<const GVariantType*>("(b)"), G_DBUS_CALL_FLAGS_NONE, PROBE_TIMEOUT_MS, nullptr,
      &error);
  api().g_object_unref(bus);
  if (!reply) {
    api().g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  api().g_variant_get(reply, "(b)", &owned);
  api().g_variant_unref(reply);
  return owned;
}

std::optional<std::string> SecretServiceKeychain::find(const std::string& service,
                                                       const std::optional<std::string>& account) {
  std::lock_guard<std::mutex> lock(service_mu());
  require_bus();
  Attributes attrs(service, account ? &*account : nullptr);
  GError* error = nullptr;
  gchar* secret = api().secret_password_lookupv_sync(schema(), attrs.get(), nullptr, &error);
  if (error) {
    if (secret) api().secret_password_free(secret);
    fail(error);
  }
  if (!secret) return std::nullopt;
  std::string out(secret);
  api().secret_password_free(secret);   // wipes libsecret's copy
  return out;
}

void SecretServiceKeychain::store(const std::string& service, const std::string& account, const std::string& secret) {
  std::lock_guard<std::mutex> lock(service_mu());
  require_bus();
  Attributes attrs(service, &account);
  const std::string label = "kavio: " + service + " (" + account + ")";
  GError* error = nullptr;
  // Items with the same attributes are replaced, never duplicated.
  gboolean ok = api().secret_password_storev_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                            secret.c_str(), nullptr, &error);
  if (!ok || error) fail(error);
}

std::optional<std::string> SecretServiceKeychain::find_account(const std::string& service,
                                                               const std::optional<std::string>& account) {
  std::lock_guard<std::mutex> lock(service_mu());
  require_bus();
  Attributes attrs(service, account ? &*account : nullptr);
  GError* error = nullptr;
  // Unlocking is not asked for: the attributes are readable without it.
  GList* found = api().secret_password_searchv_sync(schema(), attrs.get(), SECRET_SEARCH_NONE, nullptr, &error);
  if (error) {
    if (found) api().g_list_free_full(found, api().g_object_unref);
    fail(error);
  }
  std::optional<std::string> out;
  if (found) {
    GHashTable* table = api().secret_retrievable_get_attributes(static_cast<SecretRetrievable*>(found->data));
    if (table) {
      const auto* value = static_cast<const char*>(api().g_hash_table_lookup(table, "account"));
      out = value ? std::string(value) : std::string();
      api().g_hash_table_unref(table);
    }
    api().g_list_free_full(found, api().g_object_unref);
  }
  return out;
}

bool SecretServiceKeychain::remove(const std::string& service, const std::optional<std::string>& account) {
  std::lock_guard<std::mutex> lock(service_mu());
  require_bus();
  Attributes attrs(service, account ? &*account : nullptr);
  GError* error = nullptr;
  gboolean removed = api().secret_password_clearv_sync(schema(), attrs.get(), nullptr, &error);
  if (error) fail(error);
  return removed;
}

}  // namespace kavio::platform::keychain
