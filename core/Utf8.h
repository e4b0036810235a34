#pragma once
#include <QByteArray>
#include <QString>
#include <optional>

namespace kestrow {

// Strict UTF-8 decoding: nothing when the bytes are not valid UTF-8.
std::optional<QString> decodeUtf8(const QByteArray& bytes);

// Strict standard Base64 (with padding): nothing when the text is not Base64.
std::optional<QByteArray> decodeBase64(const QString& text);

} // namespace kestrow
