#include "SystemKeyring.h"

#include <libsecret/secret.h>

#include <memory>

namespace kestrow::keyring {
namespace {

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

using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

// The attribute table borrows the UTF-8 buffers, which must outlive it.
Attributes attributes(const QByteArray& service, const QByteArray& account)
{
    Attributes table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.constData()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.constData()));
    return table;
}

} // namespace

std::optional<QByteArray> lookup(const QString& service, const QString& account)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    GError* raw = nullptr;
    std::unique_ptr<SecretValue, SecretValueDeleter> value(
        secret_password_lookupv_binary_sync(schema(), attributes(s, a).get(), nullptr, &raw));
    std::unique_ptr<GError, ErrorDeleter> error(raw);
    if (error || !value)
        return std::nullopt;
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return QByteArray(data, static_cast<qsizetype>(length));
}

bool store(const QString& service, const QString& account, const QByteArray& bytes)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    const QByteArray label = s + " " + a;
    std::unique_ptr<SecretValue, SecretValueDeleter> value(
        secret_value_new(bytes.constData(), bytes.size(), "application/octet-stream"));
    GError* raw = nullptr;
    const gboolean ok = secret_password_storev_binary_sync(schema(), attributes(s, a).get(),
                                                           SECRET_COLLECTION_DEFAULT, label.constData(),
                                                           value.get(), nullptr, &raw);
    std::unique_ptr<GError, ErrorDeleter> error(raw);
    return ok && !error;
}

void clear(const QString& service, const QString& account)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    GError* raw = nullptr;
    secret_password_clearv_sync(schema(), attributes(s, a).get(), nullptr, &raw);
    std::unique_ptr<GError, ErrorDeleter> error(raw);
}

} // namespace kestrow::keyring
