#pragma once
#include <QString>

// Where the host model keeps its settings: preference keys and secret accounts.
namespace kestrow::hoststore {

inline const QString kAllowControl = QStringLiteral("allowControl");
inline const QString kUnattended = QStringLiteral("unattended");
inline const QString kSalt = QStringLiteral("unattendedSalt");
inline const QString kKey = QStringLiteral("unattendedKey");
inline const QString kPaired = QStringLiteral("paired");

} // namespace kestrow::hoststore
