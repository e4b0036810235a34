/*
 * Wraps Qt's lenient decoders so that malformed input gives nothing instead of a partly converted
 * result.
 */
#include "Utf8.h"

#include <QStringDecoder>

namespace kestrow {

std::optional<QString> decodeUtf8(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end an error, rather than a remainder held for a
    // next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QByteArray> decodeBase64(const QString& text)
{
    // Qt also takes unpadded text; standard Base64 always comes in groups of four.
    if (text.size() % 4 != 0)
        return std::nullopt;
    // toLatin1 turns characters outside Latin-1 into '?', which Base64 does not use, so they fail
    // too. "QUI=" decodes to "AB".
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(),
                                                 QByteArray::Base64Encoding
                                                     | QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

} // namespace kestrow
