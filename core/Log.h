#pragma once
#include <QString>
#include <optional>
#include <string_view>

namespace kestrow {

// The one logging function: "[MM-dd HH:mm:ss.SSS] message" to standard error at once, and appended
// to the log file on a background queue. Never blocks on file output, never fails, any thread.
void klog(const QString& message);
void klog(std::string_view message);
inline void klog(const char* message) { klog(std::string_view(message)); }

// Waits until every line logged so far has reached the log file (tests, and before exit).
void klogFlush();

namespace logfile {

// Kestrow.log, or Kestrow-<value>.log whenever KESTROW_PROFILE is set (even to the empty string),
// in $XDG_STATE_HOME.
QString path();

// Keeps a file of 1 to 5,000,000 bytes, empties anything else (missing, empty, oversized), and
// opens it for appending. Returns the descriptor, or -1 when it cannot be opened.
int openForAppend(const QString& path);

inline constexpr qint64 maxKeptSize = 5'000'000;

} // namespace logfile
} // namespace kestrow
