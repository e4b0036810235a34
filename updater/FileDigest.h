#pragma once
#include <QString>
#include <optional>

namespace kestrow {

// SHA-256 of a file's content as 64 lower-case hex digits, read memory-mapped where possible;
// nothing when the file cannot be read.
std::optional<QString> fileSha256(const QString& path);

} // namespace kestrow
