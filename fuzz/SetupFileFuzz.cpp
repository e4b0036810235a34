// A setup file as a user double-clicks it: any bytes.
#include "FuzzSupport.h"
#include "account/SetupFile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kestrow::fuzz::start();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kestrow::SetupFile::parse(kestrow::fuzz::bytes(data, size));
    return 0;
}
