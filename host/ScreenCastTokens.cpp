/*
 * Keeps screen-cast tokens in a replaceable secret store, one entry per display; a single mutex
 * covers swapping the store and each read or write through it.
 */
#include "ScreenCastTokens.h"

#include <mutex>

namespace kestrow {
namespace {

std::mutex mutex;
std::optional<SecretStore> store; // guarded by mutex

// No display gives "screenCastToken"; display 2 gives "screenCastToken.2".
QString account(std::optional<std::uint32_t> displayID)
{
    const QString main = QStringLiteral("screenCastToken");
    return displayID ? main + QLatin1Char('.') + QString::number(*displayID) : main;
}

} // namespace

void setScreenCastTokenStore(std::optional<SecretStore> secrets)
{
    std::lock_guard lock(mutex);
    store = std::move(secrets);
}

std::optional<QString> screenCastToken(std::optional<std::uint32_t> displayID)
{
    std::lock_guard lock(mutex);
    if (!store)
        return std::nullopt;
    return store->getString(account(displayID));
}

void keepScreenCastToken(std::optional<std::uint32_t> displayID, const QString& token)
{
    std::lock_guard lock(mutex);
    // An empty token is not written, so the entry already kept stays.
    if (store && !token.isEmpty())
        store->setString(account(displayID), token);
}

} // namespace kestrow
