// The update feed's answer, as any server on the path may send it.
#include "FuzzSupport.h"
#include "updater/UpdateFeed.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kestrow::fuzz::start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrow;
    static const QUrl feed(QStringLiteral("https://updates.example.net/kestrow/latest.json"));
    if (const auto found = parseFeed(fuzz::bytes(data, size), feed)) {
        // What the updater goes on to do with an accepted feed.
        isNewerBuild(found->build, QStringLiteral("41"));
        // The archive must come over https from the feed's own server, whatever the feed says.
        if (found->zip.scheme() != u"https" || found->zip.host() != feed.host())
            std::abort();
    }
    return 0;
}
