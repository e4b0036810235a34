/*
 * Closes and reopens the reserved descriptor; both calls may be repeated, since -1 marks it as
 * released.
 */
#include "SpareDescriptor.h"

#include <fcntl.h>
#include <unistd.h>

namespace kestrow::server {

void SpareDescriptor::release()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool SpareDescriptor::restore()
{
    if (fd_ < 0)
        fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
}

} // namespace kestrow::server
