// The items the program keeps in the freedesktop Secret Service (the account's token, the
// control endpoint's token), through libsecret.

#include <libsecret/secret.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "account/account.h"
#include "base/gerror.h"
#include "base/gobject.h"

namespace shell {
namespace {

// SecretValue is libsecret's own boxed type.
using SecretValuePtr = GOwned<SecretValue, secret_value_unref>;

// Items are found by their attributes alone, whatever schema name another program stored.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr int kCallTimeoutMs = 25'000;

// What the person is told when the Secret Service failed, in the words the card and the sign-in
// use: "no credential store" when none runs on the session bus (nothing owns its name, none can
// be started), otherwise the service's own message without the bus's error name.
Error store_failure(const GError* error) {
  static constexpr GDBusError kNoStore[] = {
      G_DBUS_ERROR_SERVICE_UNKNOWN,       G_DBUS_ERROR_NAME_HAS_NO_OWNER,       G_DBUS_ERROR_SPAWN_EXEC_FAILED,
      G_DBUS_ERROR_SPAWN_FORK_FAILED,     G_DBUS_ERROR_SPAWN_CHILD_EXITED,      G_DBUS_ERROR_SPAWN_CHILD_SIGNALED,
      G_DBUS_ERROR_SPAWN_FAILED,          G_DBUS_ERROR_SPAWN_SETUP_FAILED,      G_DBUS_ERROR_SPAWN_CONFIG_INVALID,
      G_DBUS_ERROR_SPAWN_SERVICE_INVALID, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND, G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID,
      G_DBUS_ERROR_SPAWN_FILE_INVALID,    G_DBUS_ERROR_SPAWN_NO_MEMORY,
  };
  for (GDBusError code : kNoStore) {
    if (g_error_matches(error, G_DBUS_ERROR, code)) return fail("no credential store");
  }
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    return fail("credential store: it did not answer");
  }
  GErrorPtr copy(g_error_copy(error));
  g_dbus_error_strip_remote_error(copy.get());
  return from_gerror(copy.get(), "credential store");
}

// One method call of the Secret Service; its reply, or nothing with `error` set.
GVariantPtr call(GDBusConnection* bus, const char* path, const char* interface, const char* method, GVariant* args,
                 const char* reply_type, GErrorPtr& error) {
  GError* raw = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kBusName, path, interface, method, args, G_VARIANT_TYPE(reply_type),
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw);
  error.reset(raw);
  return GVariantPtr(reply);
}

// Shows a prompt of the Secret Service and waits for the person's answer until `deadline`, then
// takes the prompt away. Its signal arrives on a main context of this thread's own.
Result<> run_prompt(GDBusConnection* bus, const std::string& prompt, std::chrono::steady_clock::time_point deadline) {
  struct Waiting {
    bool completed = false;
    bool dismissed = false;
  } waiting;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, nullptr, "org.freedesktop.Secret.Prompt", "Completed", prompt.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        auto* w = static_cast<Waiting*>(data);
        gboolean dismissed = TRUE;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)")))
          g_variant_get_child(parameters, 0, "b", &dismissed);
        w->completed = true;
        w->dismissed = dismissed;
      },
      &waiting, nullptr);
  GErrorPtr error;
  (void)call(bus, prompt.c_str(), "org.freedesktop.Secret.Prompt", "Prompt", g_variant_new("(s)", ""), "()", error);
  while (!error && !waiting.completed) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    GSource* timer = g_timeout_source_new(
        static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
    g_source_set_callback(
        timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  if (!error && !waiting.completed) {
    GErrorPtr ignored;
    (void)call(bus, prompt.c_str(), "org.freedesktop.Secret.Prompt", "Dismiss", nullptr, "()", ignored);
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);

  if (error) return store_failure(error.get());
  if (!waiting.completed) {
    return fail("credential store: it was still locked after " + std::to_string(kStoreWait.count()) + " seconds");
  }
  if (waiting.dismissed) return fail("credential store: it stayed locked");
  return {};
}

// Whether a missing default collection is made (for storing) or taken as holding nothing.
enum class MissingCollection { Make, Leave };

// Makes sure the default collection exists and is unlocked, asking the person at most once and
// for at most kStoreWait. A service that cannot say (one without aliases, say) is left to the
// store itself.
Result<> unlock_default_collection(SecretService* service, MissingCollection missing = MissingCollection::Make) {
  GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
  const auto deadline = std::chrono::steady_clock::now() + kStoreWait;
  GErrorPtr error;
  const GVariantPtr alias = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                                 g_variant_new("(s)", "default"), "(o)", error);
  if (error) return {};
  const gchar* collection = nullptr;
  g_variant_get(alias.get(), "(&o)", &collection);

  GVariantPtr answer;
  const gchar* prompt = "/";
  if (std::string_view(collection) == "/") {
    if (missing == MissingCollection::Leave) return {};
    // No default keyring yet: the service asks the person to make one.
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("Default keyring"));
    answer = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "CreateCollection",
                  g_variant_new("(a{sv}s)", &properties, "default"), "(oo)", error);
    if (error) return {};
    g_variant_get(answer.get(), "(&o&o)", nullptr, &prompt);
  } else {
    const GVariantPtr locked = call(bus, collection, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)", error);
    if (error) return {};
    const GVariantPtr value(g_variant_get_child_value(locked.get(), 0));
    const GVariantPtr flag(g_variant_get_variant(value.get()));
    if (!g_variant_is_of_type(flag.get(), G_VARIANT_TYPE_BOOLEAN) || !g_variant_get_boolean(flag.get())) return {};
    const gchar* paths[] = {collection, nullptr};
    answer = call(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Unlock",
                  g_variant_new("(^ao)", paths), "(aoo)", error);
    if (error) return {};
    g_variant_get(answer.get(), "(@ao&o)", nullptr, &prompt);
  }
  if (std::string_view(prompt) == "/") return {};
  return run_prompt(bus, prompt, deadline);
}

// One item of the Secret Service, found by its attributes.
class Item {
 public:
  Item(std::string service, std::string username, std::string target, std::string label)
      : m_service(std::move(service)),
        m_username(std::move(username)),
        m_target(std::move(target)),
        m_label(std::move(label)) {}

  // Nothing when there is no session bus or no Secret Service on it.
  static GRef<SecretService> connect() {
    GError* raw = nullptr;
    auto service = GRef<SecretService>::adopt(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    const GErrorPtr error(raw);
    if (error) return {};
    return service;
  }

  // The item's secret; nothing when there is no such item or it is locked (then `*locked`, when
  // asked for, says so).
  Result<std::optional<std::string>> read(SecretService* service, bool* locked = nullptr) const {
    auto attributes = this->attributes();
    GError* raw = nullptr;
    const GObjectListPtr items(
        secret_service_search_sync(service, &kSchema, attributes.get(), SECRET_SEARCH_LOAD_SECRETS, nullptr, &raw));
    const GErrorPtr error(raw);
    if (error) return store_failure(error.get());
    if (locked) *locked = false;
    for (GList* l = items.get(); l; l = l->next) {
      const SecretValuePtr value(secret_item_get_secret(SECRET_ITEM(l->data)));
      if (!value) {
        if (locked) *locked = true;
        continue;
      }
      gsize size = 0;
      const gchar* bytes = secret_value_get(value.get(), &size);
      return std::optional<std::string>(std::string(bytes, size));
    }
    return std::optional<std::string>();
  }

  Result<> write(SecretService* service, const std::string& secret) const {
    auto attributes = this->attributes();
    const SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    // Nothing below may raise a prompt of its own: libsecret's prompts cannot be given up on
    // (a cancelled prompt can leave its call waiting for ever), and nobody may be there to
    // answer one. The keyring is unlocked first, with a prompt that ends after kStoreWait.
    SHELL_TRY(unlock_default_collection(service));
    GError* raw = nullptr;
    secret_service_store_sync(service, &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT, m_label.c_str(),
                              value.get(), nullptr, &raw);
    const GErrorPtr error(raw);
    if (error) return store_failure(error.get());
    return {};
  }

  void erase(SecretService* service) const {
    auto attributes = this->attributes();
    GError* raw = nullptr;
    secret_service_clear_sync(service, &kSchema, attributes.get(), nullptr, &raw);
    const GErrorPtr error(raw);
  }

 private:
  GHashTablePtr attributes() const {
    GHashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(m_service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("username"), const_cast<char*>(m_username.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("target"), const_cast<char*>(m_target.c_str()));
    return table;
  }

  std::string m_service;
  std::string m_username;
  std::string m_target;
  std::string m_label;
};

class SecretServiceStore final : public TokenStore {
 public:
  SecretServiceStore(std::string service, std::string host)
      : m_item(std::move(service), host, "default", "Tessarin sign-in (" + host + ")") {}

  std::optional<std::string> read() override {
    const GRef<SecretService> service = Item::connect();
    if (!service) return std::nullopt;
    // No unlocking: a locked collection reads as "nothing stored" rather than raising a prompt
    // from a background request.
    auto found = m_item.read(service.get());
    if (!found) return std::nullopt;
    return *found;
  }

  Result<> write(const std::string& secret) override {
    const GRef<SecretService> service = Item::connect();
    if (!service) return fail("no credential store");
    return m_item.write(service.get(), secret);
  }

  void erase() override {
    if (const GRef<SecretService> service = Item::connect()) m_item.erase(service.get());
  }

 private:
  Item m_item;
};

// A secret kept for the person: loading it may ask them to unlock the keyring (it is loaded when
// they ask for something that needs it), and a keyring that stays locked is a failure, never
// "nothing kept".
class SecretServiceKept final : public KeptSecret {
 public:
  explicit SecretServiceKept(Item item) : m_item(std::move(item)) {}

  Result<std::optional<std::string>> load() override {
    const GRef<SecretService> service = Item::connect();
    if (!service) return fail("no credential store");
    SHELL_TRY(unlock_default_collection(service.get(), MissingCollection::Leave));
    bool locked = false;
    auto found = m_item.read(service.get(), &locked);
    if (found && !*found && locked) return fail("credential store: the item is locked");
    return found;
  }

  Result<> save(const std::string& secret) override {
    const GRef<SecretService> service = Item::connect();
    if (!service) return fail("no credential store");
    return m_item.write(service.get(), secret);
  }

 private:
  Item m_item;
};

}  // namespace

std::unique_ptr<TokenStore> secret_service_store(std::string store_service, std::string host) {
  return std::make_unique<SecretServiceStore>(std::move(store_service), std::move(host));
}

std::unique_ptr<KeptSecret> secret_service_secret(std::string service, std::string username, std::string target,
                                                  std::string label) {
  return std::make_unique<SecretServiceKept>(
      Item(std::move(service), std::move(username), std::move(target), std::move(label)));
}

}  // namespace shell
