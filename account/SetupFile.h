#pragma once
#include <QString>
#include <optional>

namespace kestrow {

// A ".kestrow" setup file: a JSON object with a valid "server" address and an "accessKey" of at
// least 16 characters; other members are ignored.
struct SetupFile {
    QString server;    // exactly as written in the file
    QString accessKey;

    static std::optional<SetupFile> read(const QString& path);
    static std::optional<SetupFile> parse(const QByteArray& json);
    static constexpr int minimumKeyLength = 16;
};

} // namespace kestrow
