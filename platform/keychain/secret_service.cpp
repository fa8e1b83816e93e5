// The Secret Service store through libsecret. GLib stays inside this file.
#include <libsecret/secret.h>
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

// libsecret's shared service object is used from one call at a time; a call
// stuck behind a hung one is cut off by the runner's deadline.
std::mutex& service_mu() {
  static std::mutex mu;
  return mu;
}

const SecretSchema* schema() {
  static const SecretSchema* s = secret_schema_new(SCHEMA_NAME, SECRET_SCHEMA_NONE, "service",
                                                   SECRET_SCHEMA_ATTRIBUTE_STRING, "account",
                                                   SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return s;
}

class Attributes {
 public:
  // The table points into the callers' strings, which outlive it: no copy
  // (an optional<string> made from a string would be a temporary).
  Attributes(const std::string& service, const std::string* account)
      : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    if (account) g_hash_table_insert(table_, const_cast<char*>("account"), const_cast<char*>(account->c_str()));
  }
  ~Attributes() { g_hash_table_unref(table_); }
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
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

void require_bus() {
  GDBusConnection* bus = session_bus();
  if (!bus) throw std::runtime_error("secret service unreachable");
  g_object_unref(bus);
}

// Drops libsecret's cached service after an error so that the next call
// opens a fresh session (say, after the daemon restarted).
[[noreturn]] void fail(GError* error) {
  g_clear_error(&error);
  secret_service_disconnect();
  throw std::runtime_error("secret service call failed");
}

}  // namespace

bool secret_service_reachable() {
  std::lock_guard<std::mutex> lock(service_mu());
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", SECRETS_NAME), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, PROBE_TIMEOUT_MS, nullptr,
      &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

std::optional<std::string> SecretServiceKeychain::find(const std::string& service,
                                                       const std::optional<std::string>& account) {
  std::lock_guard<std::mutex> lock(service_mu());
  require_bus();
  Attributes attrs(service, account ? &*account : nullptr);
  GError* error = nullptr;
  gchar* secret = secret_password_lookupv_sync(schema(), attrs.get(), nullptr, &error);
  if (error) {
    if (secret) secret_password_free(secret);
    fail(error);
  }
  if (!secret) return std::nullopt;
  std::string out(secret);
  secret_password_free(secret);   // wipes libsecret's copy
  return out;
}

void SecretServiceKeychain::store(const std::string& service, const std::string& account, const std::string& secret) {
  std::lock_guard<std::mutex> lock(service_mu());
  require_bus();
  Attributes attrs(service, &account);
  const std::string label = "kavio: " + service + " (" + account + ")";
  GError* error = nullptr;
  // Items with the same attributes are replaced, never duplicated.
  gboolean ok = secret_password_storev_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                            secret.c_str(), nullptr, &error);
  if (!ok || error) fail(error);
}

bool SecretServiceKeychain::remove(const std::string& service, const std::optional<std::string>& account) {
  std::lock_guard<std::mutex> lock(service_mu());
  require_bus();
  Attributes attrs(service, account ? &*account : nullptr);
  GError* error = nullptr;
  gboolean removed = secret_password_clearv_sync(schema(), attrs.get(), nullptr, &error);
  if (error) fail(error);
  return removed;
}

}  // namespace kavio::platform::keychain
