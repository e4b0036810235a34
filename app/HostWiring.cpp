#include "HostWiring.h"

#include "host/HostModel.h"
#include "host/HostSessionFactory.h"

namespace kestrow {

void wireHost(HostModel& host, QObject*)
{
    host.sessionFactory = createHostSession;
}

} // namespace kestrow
