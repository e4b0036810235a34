/*
 * Hashes a whole file into hex text, from a memory map when the system grants one and otherwise
 * from a copy in memory.
 */
#include "FileDigest.h"

#include "core/KestrowCrypto.h"

#include <QFile>

namespace kestrow {

std::optional<QString> fileSha256(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // An empty file cannot be mapped, so it gets the digest of empty input directly.
    if (file.size() == 0)
        return crypto::hex(crypto::sha256({}));
    if (uchar* mapped = file.map(0, file.size())) {
        // `view` borrows the mapped bytes without copying them, so the digest has to be finished
        // before unmap().
        const QByteArray view = QByteArray::fromRawData(reinterpret_cast<const char*>(mapped), file.size());
        const QString digest = crypto::hex(crypto::sha256(view));
        file.unmap(mapped);
        return digest;
    }
    const QByteArray content = file.readAll();
    // A short read must not pass as the digest of the whole file.
    if (content.size() != file.size())
        return std::nullopt;
    return crypto::hex(crypto::sha256(content));
}

} // namespace kestrow
