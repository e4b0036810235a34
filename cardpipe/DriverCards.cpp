#include "CardLayer.h"

#include <dlfcn.h>

namespace kestrow::cardpipe {

std::unique_ptr<CardSystem> openDriverCards()
{
    return nullptr;
}

} // namespace kestrow::cardpipe
