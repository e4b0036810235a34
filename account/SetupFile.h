#pragma once
#include <QString>

class QFile;
#include <optional>

namespace kestrow {

// A ".kestrow" setup file: a JSON object with a valid "server" address and an "accessKey" of at
// least 16 characters; other members are ignored.
struct SetupFile {
    QString server;    // exactly as written in the file
    QString accessKey;

    // Reads an open file.
    static std::optional<SetupFile> read(QFile& file);
    static std::optional<SetupFile> parse(const QByteArray& json);
    static constexpr int minimumKeyLength = 16;
};

} // namespace kestrow
