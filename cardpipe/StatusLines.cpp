/*
 * Writes one-line messages for a reading process: status words to standard error, results to
 * standard output.
 */
#include "StatusLines.h"

#include <cstdio>

namespace kestrow::cardpipe {

void printReady(int width, int height, std::int64_t timeScale, std::int64_t frameDuration)
{
    // `std::int64_t` may be `long` on some platforms, so the casts make the arguments match
    // `%lld`.
    std::fprintf(stderr, "READY %d %d %lld/%lld\n", width, height, static_cast<long long>(timeScale),
                 static_cast<long long>(frameDuration));
    std::fflush(stderr);
}

void printLate(std::uint32_t count)
{
    std::fprintf(stderr, "LATE %u\n", count);
    std::fflush(stderr);
}

void printError(const std::string& text)
{
    std::fprintf(stderr, "ERROR %s\n", text.c_str());
    std::fflush(stderr);
}

void printOut(const std::string& line)
{
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace kestrow::cardpipe
