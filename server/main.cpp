// kestrow-server: runs the signaling and account server, or one administration command.
#include "Admin.h"
#include "KestrowServer.h"
#include "OpenStore.h"
#include "ServerConfig.h"

#include "core/Log.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

using namespace kestrow::server;

namespace {

// Shown by both --help and usage(). The names and argument counts have to agree with the
// comparisons in main(), which do not read this text.
const char* const commandsHelp = R"(Commands:
  serve                                      run the server (the default)
  init-config FILE                           write a starter configuration with fresh secrets
  create-account NAME
  list-accounts
  add-user ACCOUNT EMAIL                     prints a temporary password
  reset-password EMAIL                       prints a new temporary password
  create-access-key ACCOUNT FILE.kestrow     writes a setup file [--server URL] [--label TEXT]
  list-access-keys ACCOUNT
  revoke-access-key KEY-ID
  list-devices [ACCOUNT]
  sign-out DEVICE-ID
  suspend ACCOUNT
  resume ACCOUNT
)";

// A variable that is set but empty counts as unset. The result is only the default of --config, so
// the option wins over the environment, and the environment over the fixed path.
QString defaultConfigPath()
{
    const QString fromEnvironment = qEnvironmentVariable("KESTROW_SERVER_CONFIG");
    return fromEnvironment.isEmpty() ? QStringLiteral("/etc/kestrow-server/config.json") : fromEnvironment;
}

int serve(const ServerConfig& config)
{
    // Done before the server starts, so that its sockets come under the raised limit.
    raiseOpenFileLimit();
    QString error;
    const auto server = KestrowServer::start(config, &error);
    if (!server) {
        kestrow::klog(QStringLiteral("server: cannot start: ") + error);
        // The process exits right after this, so the reason is flushed first.
        kestrow::klogFlush();
        return 1;
    }
    // `server` is a local that lives until the event loop returns. It is then destroyed before the
    // application object, which belongs to main().
    return QCoreApplication::exec();
}

} // namespace

// Exit codes set here: 0 for success, 1 when a command or the start of the server fails, 2 for
// wrong usage or a configuration that does not load. A server that did start returns the event
// loop's own code.
int main(int argc, char** argv)
{
    // The server's log is Kestrow-server.log, apart from a desktop instance's log of the same user.
    if (qEnvironmentVariableIsEmpty("KESTROW_PROFILE"))
        qputenv("KESTROW_PROFILE", "server");
    // Qt's own event loop instead of GLib's: the server needs no GLib integration. The main thread
    // only runs the timers; the sockets are all on the network loop.
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    // Qt chooses its event dispatcher while this object is built, so QT_NO_GLIB has to be in the
    // environment by now.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrow-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Kestrow signaling and account server.\n\n") + QLatin1String(commandsHelp));
    parser.addHelpOption();
    const QCommandLineOption configOption(QStringLiteral("config"),
                                          QStringLiteral("Configuration file (default: $KESTROW_SERVER_CONFIG or "
                                                         "/etc/kestrow-server/config.json)."),
                                          QStringLiteral("file"), defaultConfigPath());
    const QCommandLineOption serverOption(QStringLiteral("server"),
                                          QStringLiteral("Server address written into a setup file."),
                                          QStringLiteral("url"));
    const QCommandLineOption labelOption(QStringLiteral("label"), QStringLiteral("A name for the access key."),
                                         QStringLiteral("text"));
    parser.addOptions({configOption, serverOption, labelOption});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("What to do (see Commands)."));
    // Handles --help and unknown options by itself and exits the process; the code below runs only
    // when the options parsed.
    parser.process(app);

    QStringList args = parser.positionalArguments();
    // takeFirst() removes the command, so args[0] is its first argument from here on. For "suspend
    // ACCOUNT", one argument is left.
    const QString command = args.isEmpty() ? QStringLiteral("serve") : args.takeFirst();
    QTextStream out(stdout);
    QTextStream err(stderr);
    auto usage = [&] {
        err << "Usage: kestrow-server [--config FILE] COMMAND ...\n" << commandsHelp;
        return 2;
    };

    // Handled before the configuration is loaded, since this command is what creates the file.
    if (command == QLatin1String("init-config")) {
        if (args.size() != 1)
            return usage();
        QString error;
        if (!writeStarterConfig(args[0], &error)) {
            err << error << '\n';
            return 1;
        }
        out << "Configuration written to " << args[0] << ". Edit it, then run: kestrow-server --config " << args[0]
            << " serve\n";
        return 0;
    }

    QString error;
    // The remaining commands, serve included, need a valid configuration.
    const auto config = ServerConfig::load(parser.value(configOption), &error);
    if (!config) {
        err << error << '\n';
        return 2;
    }
    // Returns before the store is opened below, which is for the administration commands only.
    if (command == QLatin1String("serve"))
        return args.isEmpty() ? serve(*config) : usage();

    const auto store = openStore(*config, &error);
    if (!store) {
        err << "Cannot open the database: " << error << '\n';
        return 1;
    }
    // Admin is given references to the store and the configuration, so both are declared before it
    // and outlive it. What it prints goes through `out`.
    Admin admin(*store, *config, out);
    // Both bounds are inclusive. The check also guards the indexing: args[1] is reached only after
    // arity(2, 2) has held.
    auto arity = [&](qsizetype min, qsizetype max) { return args.size() >= min && args.size() <= max; };
    bool ok = false;
    // A known command with the wrong number of arguments matches no branch and ends in usage():
    // "add-user ACCOUNT" leaves one argument where two are needed, so the exit code is 2. For
    // list-devices the account is optional, and args.value(0) gives an empty string when it is
    // left out.
    if (command == QLatin1String("create-account") && arity(1, 1))
        ok = admin.createAccount(args[0]);
    else if (command == QLatin1String("list-accounts") && arity(0, 0))
        ok = admin.listAccounts();
    else if (command == QLatin1String("add-user") && arity(2, 2))
        ok = admin.addUser(args[0], args[1]).has_value();
    else if (command == QLatin1String("reset-password") && arity(1, 1))
        ok = admin.resetPassword(args[0]).has_value();
    else if (command == QLatin1String("create-access-key") && arity(2, 2))
        ok = admin.createAccessKey(args[0], args[1], parser.value(serverOption), parser.value(labelOption));
    else if (command == QLatin1String("list-access-keys") && arity(1, 1))
        ok = admin.listAccessKeys(args[0]);
    else if (command == QLatin1String("revoke-access-key") && arity(1, 1))
        ok = admin.revokeAccessKey(args[0]);
    else if (command == QLatin1String("list-devices") && arity(0, 1))
        ok = admin.listDevices(args.value(0));
    else if (command == QLatin1String("sign-out") && arity(1, 1))
        ok = admin.signOut(args[0]);
    else if ((command == QLatin1String("suspend") || command == QLatin1String("resume")) && arity(1, 1))
        ok = admin.setSuspended(args[0], command == QLatin1String("suspend"));
    else
        return usage();
    // Sends out what the command printed before an error message is written to the other stream.
    out.flush();
    if (!ok)
        err << admin.error() << '\n';
    return ok ? 0 : 1;
}
