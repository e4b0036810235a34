#pragma once
#include "core/SecretStore.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace kestrow {

// The screen-cast portal's restore tokens: with one, a later session shares the same display
// again without anybody at this computer, so each is kept as a secret. The host model names the
// store; without one, every session asks.
void setScreenCastTokenStore(std::optional<SecretStore> store);

// The token for a display (none: the main one), and keeping a new one (each token serves once).
std::optional<QString> screenCastToken(std::optional<std::uint32_t> displayID);
void keepScreenCastToken(std::optional<std::uint32_t> displayID, const QString& token);

} // namespace kestrow
