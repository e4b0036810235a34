// kestrow-release: makes the maker's release key, and builds, signs, zips and announces a release.
#include "ReleaseBuilder.h"
#include "ReleaseKey.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

using namespace kestrow;

namespace {

// Gives back the exit status, so main can report and leave in one statement.
int fail(const QString& error)
{
    std::fprintf(stderr, "kestrow-release: %s\n", qPrintable(error));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "keygen KEYFILE   makes a release key and prints its public key (the build setting "
        "KESTROW_RELEASE_PUBLIC_KEY)\n"
        "release          writes Kestrow.app, Kestrow-BUILD.zip and latest.json into --out"));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("keygen or release"));
    // The build tree, the version and the key have defaults fixed at compile time. The build
    // number and the output folder have none, which is why isSet is asked for just those two
    // below.
    const QCommandLineOption buildTree(QStringLiteral("build-tree"), QStringLiteral("The build folder."),
                                       QStringLiteral("dir"), QStringLiteral(KESTROW_BUILD_TREE));
    const QCommandLineOption build(QStringLiteral("build"), QStringLiteral("The build number (digits)."),
                                   QStringLiteral("number"));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("The version shown to users."),
                                     QStringLiteral("text"), QStringLiteral(KESTROW_VERSION));
    const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("The release key file."),
                                 QStringLiteral("file"), QStringLiteral(KESTROW_DEV_RELEASE_KEY));
    const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("Where the release is written."),
                                 QStringLiteral("dir"));
    parser.addOptions({buildTree, build, version, key, out});
    // process() ends the program itself after --help or an unknown option, so the code below sees
    // only arguments that parsed.
    parser.process(app);

    const QStringList words = parser.positionalArguments();
    QString error;
    if (words.size() == 2 && words[0] == QLatin1String("keygen")) {
        const auto made = release::makeKey(words[1], &error);
        if (!made)
            return fail(error);
        // Hex is the form in which Updater::Options::forThisProgram expects the public key when it
        // decodes the build setting.
        std::printf("%s\n", made->pub().toHex().constData());
        return 0;
    }
    // A keygen without its KEYFILE lands here too, since only the two-word form was taken above.
    if (words.size() != 1 || words[0] != QLatin1String("release") || !parser.isSet(build) || !parser.isSet(out))
        return fail(QStringLiteral("usage: kestrow-release keygen KEYFILE | release --build N --out DIR "
                                   "[--version V] [--key FILE] [--build-tree DIR]"));
    // The key is read before the release is begun, so an unusable key file ends the run before
    // makeRelease is called.
    const auto signer = release::readKey(parser.value(key), &error);
    if (!signer)
        return fail(error);
    if (!release::makeRelease({parser.value(buildTree), parser.value(build), parser.value(version), parser.value(out)},
                              *signer, &error))
        return fail(error);
    // Standard output carries just the path of the feed file and errors go to stderr, so a calling
    // script can capture the path directly.
    std::printf("%s\n", qPrintable(parser.value(out) + QStringLiteral("/latest.json")));
    return 0;
}
