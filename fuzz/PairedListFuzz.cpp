// The stored list of paired viewers, as read back from the secret store. Whatever decodes must
// encode to a list that decodes the same, or a save would change who is paired.
#include "FuzzSupport.h"
#include "host/PairedDevice.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kestrow::fuzz::start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto list = kestrow::decodePairedList(kestrow::fuzz::bytes(data, size));
    if (!list)
        return 0;
    const auto again = kestrow::decodePairedList(kestrow::encodePairedList(*list));
    if (!again || *again != *list)
        std::abort();
    return 0;
}
