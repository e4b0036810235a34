// kestrow-demo: the pieces of the one-command demonstration on a single computer.
//   kestrow-demo pair HOST_PROFILE VIEWER_PROFILE HOST_NAME   prints the host's device id
//   kestrow-demo picture                                      shows a moving picture full screen
#include "DemoPairing.h"
#include "MovingPicture.h"

#include <QApplication>
#include <QTextStream>

using namespace kestrow;

int main(int argc, char** argv)
{
    const QStringList arguments = [&] {
        QStringList list;
        for (int i = 1; i < argc; ++i)
            list << QString::fromLocal8Bit(argv[i]);
        return list;
    }();
    QTextStream err(stderr);
    if (arguments.size() == 4 && arguments[0] == u"pair") {
        QCoreApplication app(argc, argv);
        const std::optional<QString> hostId = pairForDemo(arguments[1], arguments[2], arguments[3]);
        if (!hostId) {
            err << "kestrow-demo: the profiles' secrets could not be stored\n";
            return 1;
        }
        QTextStream(stdout) << *hostId << "\n";
        return 0;
    }
    if (arguments.size() == 1 && arguments[0] == u"picture") {
        QApplication app(argc, argv);
        MovingPicture picture;
        picture.showFullScreen();
        return app.exec();
    }
    err << "usage: kestrow-demo pair HOST_PROFILE VIEWER_PROFILE HOST_NAME | kestrow-demo picture\n";
    return 2;
}
