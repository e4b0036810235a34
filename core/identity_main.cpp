// Prints the device id of this instance ("app" role, KESTROW_PROFILE honoured), creating and
// storing an identity when there is none yet. Fails, creating nothing, when the keyring cannot be used.
#include "core/DeviceIdentity.h"
#include "core/KestrowEnv.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const kestrow::KestrowEnv env(QStringLiteral("app"));
    const auto identity = kestrow::DeviceIdentity::load(env.secrets());
    if (!identity) {
        std::fprintf(stderr, "The keyring is not available: no device identity could be read or stored.\n");
        return 1;
    }
    std::printf("%s\n", qPrintable(identity->id()));
    return 0;
}
