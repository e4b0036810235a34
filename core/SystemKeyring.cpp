/*
 * Looks up, stores and clears secrets with libsecret's blocking calls, finding an item by its
 * service and account attributes. Both strings are converted to UTF-8 locals that stay alive
 * through the call, since the attribute table only points at them. GLib objects and errors go
 * straight into owning pointers, so early returns release them. Lookup keeps apart "no such item"
 * and "could not find out", on which the callers' decision to create a secret depends.
 */
#include "SystemKeyring.h"

#include "Log.h"

#include <libsecret/secret.h>

#include <memory>

namespace kestrow::keyring {
namespace {

// Static, so the returned pointer stays valid. DONT_MATCH_NAME makes searches compare the
// attributes without the schema's name, and the null entry ends the attribute list.
const SecretSchema* schema()
{
    static const SecretSchema value = {
        "com.marlix.kestrow.Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

struct HashTableDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};

struct ObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};
// Frees the list nodes and drops the reference held on each item; freeing the list alone would
// leak the items.
struct ItemListDeleter {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};

using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

// Logs the reason and builds the result in one step, so the failure paths of lookup can return it
// directly.
SecretLookup unavailable(const QString& why)
{
    klog(QStringLiteral("keyring: the Secret Service is not available: ") + why);
    return {SecretLookup::Status::unavailable, {}};
}

// The attribute table borrows the UTF-8 buffers, which must outlive it.
Attributes attributes(const QByteArray& service, const QByteArray& account)
{
    // Created without destroy functions, so releasing the table frees neither the literal keys nor
    // the borrowed values.
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.constData()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.constData()));
    return table;
}

} // namespace

SecretLookup lookup(const QString& service, const QString& account)
{
    GError* raw = nullptr;
    std::unique_ptr<SecretService, ObjectDeleter> secrets(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!secrets)
        return unavailable(error ? QString::fromUtf8(error->message) : QStringLiteral("no service"));

    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    // UNLOCK asks the service to unlock a matching item, which may prompt the user. LOAD_SECRETS
    // fetches the secret along with the item; without it the item would have no value to read
    // below.
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    // The first call succeeded and so left `raw` null, as GLib requires of an error location that
    // is used again.
    std::unique_ptr<GList, ItemListDeleter> items(
        secret_service_search_sync(secrets.get(), schema(), attributes(s, a).get(), flags, nullptr, &raw));
    error.reset(raw);
    // Checked before the list, because a null list is also how GLib represents an empty one: it
    // means missing only when there was no error.
    if (error)
        return unavailable(QString::fromUtf8(error->message));
    if (!items)
        return {SecretLookup::Status::missing, {}};
    auto* item = static_cast<SecretItem*>(items->data);
    // A dismissed prompt can leave the item locked without any error being set, so the lock is
    // tested separately.
    if (secret_item_get_locked(item))
        return unavailable(QStringLiteral("the keyring is locked"));
    std::unique_ptr<SecretValue, SecretValueDeleter> value(secret_item_get_secret(item));
    if (!value)
        return unavailable(QStringLiteral("the secret could not be read"));
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    // Copies the bytes before `value` is released, and uses the explicit length so that zero bytes
    // inside a secret survive.
    return {SecretLookup::Status::found, QByteArray(data, static_cast<qsizetype>(length))};
}

bool store(const QString& service, const QString& account, const QByteArray& bytes)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    // The label is the readable name shown by keyring tools; items are matched by attributes, not
    // by it.
    const QByteArray label = s + " " + a;
    std::unique_ptr<SecretValue, SecretValueDeleter> value(
        secret_value_new(bytes.constData(), bytes.size(), "application/octet-stream"));
    GError* raw = nullptr;
    // The binary variant takes a SecretValue with its own length, so the secret need not be text
    // or end in a zero byte.
    const gboolean ok = secret_password_storev_binary_sync(schema(), attributes(s, a).get(),
                                                           SECRET_COLLECTION_DEFAULT, label.constData(),
                                                           value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!ok || error)
        klog(QStringLiteral("keyring: could not store a secret: ")
             + (error ? QString::fromUtf8(error->message) : QStringLiteral("the prompt was dismissed")));
    return ok && !error;
}

void clear(const QString& service, const QString& account)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    GError* raw = nullptr;
    secret_password_clearv_sync(schema(), attributes(s, a).get(), nullptr, &raw);
    // Takes ownership so that an error is freed; the caller is not told of it.
    ErrorPtr error(raw);
}

} // namespace kestrow::keyring
