// The account's item in the freedesktop Secret Service, through libsecret.

#include <libsecret/secret.h>

#include <memory>

#include "account/account.h"

namespace shell {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;

// Items are found by their attributes alone, whatever schema name another program stored.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

class SecretServiceStore final : public TokenStore {
 public:
  SecretServiceStore(std::string service, std::string host) : m_service(std::move(service)), m_host(std::move(host)) {}

  std::optional<std::string> read() override {
    ServicePtr service = connect();
    if (!service) return std::nullopt;
    auto attributes = this->attributes();
    GError* raw = nullptr;
    // No unlocking: a locked collection reads as "nothing stored" rather than raising a prompt
    // from a background request.
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
        service.get(), &kSchema, attributes.get(), SECRET_SEARCH_LOAD_SECRETS, nullptr, &raw));
    ErrorPtr error(raw);
    if (error || !items) return std::nullopt;
    for (GList* l = items.get(); l; l = l->next) {
      std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(SECRET_ITEM(l->data)));
      if (!value) continue;
      gsize size = 0;
      const gchar* bytes = secret_value_get(value.get(), &size);
      return std::string(bytes, size);
    }
    return std::nullopt;
  }

  Result<> write(const std::string& secret) override {
    ServicePtr service = connect();
    if (!service) return fail("no credential store");
    auto attributes = this->attributes();
    std::unique_ptr<SecretValue, ValueUnref> value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = "Tessarin sign-in (" + m_host + ")";
    GError* raw = nullptr;
    secret_service_store_sync(service.get(), &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                              value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return fail("credential store: " + std::string(error->message));
    return {};
  }

  void erase() override {
    ServicePtr service = connect();
    if (!service) return;
    auto attributes = this->attributes();
    GError* raw = nullptr;
    secret_service_clear_sync(service.get(), &kSchema, attributes.get(), nullptr, &raw);
    ErrorPtr error(raw);
  }

 private:
  // Nothing when there is no session bus or no Secret Service on it.
  static ServicePtr connect() {
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    ErrorPtr error(raw);
    if (error) return nullptr;
    return service;
  }

  std::unique_ptr<GHashTable, HashUnref> attributes() const {
    std::unique_ptr<GHashTable, HashUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(m_service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("username"), const_cast<char*>(m_host.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("target"), const_cast<char*>("default"));
    return table;
  }

  std::string m_service;
  std::string m_host;
};

}  // namespace

std::unique_ptr<TokenStore> secret_service_store(std::string store_service, std::string host) {
  return std::make_unique<SecretServiceStore>(std::move(store_service), std::move(host));
}

}  // namespace shell
