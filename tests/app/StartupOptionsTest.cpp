/*
 * Runs argument lists through StartupOptions::parse and compares the import path, window flag and
 * opened files with a table, then checks which names isSetupFileName accepts.
 */
#include "app/StartupOptions.h"

#include <gtest/gtest.h>

using namespace kestrow;

TEST(StartupOptions, ImportNoWindowAndFiles)
{
    // One argument list, without the program name, and what parse must make of it; a null import
    // means no path was given.
    struct Case {
        QStringList args;
        std::optional<QString> import;
        bool noWindow;
        QStringList files;
    };
    const Case cases[] = {
        {{}, std::nullopt, false, {}},
        {{"--import", "/tmp/a.kestrow"}, QStringLiteral("/tmp/a.kestrow"), false, {}},
        {{"--import"}, std::nullopt, false, {}}, // last argument: as if absent
        {{"--import", "/a.kestrow", "--import", "/b.kestrow"}, QStringLiteral("/a.kestrow"), false, {}},
        {{"--no-window", "--after-update", "--no-net-check"}, std::nullopt, true, {}},
        {{"x.kestrow", "--unknown", "y.Kestrow"}, std::nullopt, false, {"x.kestrow", "y.Kestrow"}},
        // Options are found on their own: the argument after "--import" is its path, whatever it is.
        {{"--import", "--no-window"}, QStringLiteral("--no-window"), true, {}},
        {{"--import", "/a.kestrow", "/b.kestrow", "--import", "/c.kestrow"}, QStringLiteral("/a.kestrow"), false,
         {"/b.kestrow"}},
    };
    for (const auto& c : cases) {
        const auto options = StartupOptions::parse(c.args);
        EXPECT_EQ(options.importPath, c.import) << qPrintable(c.args.join(' '));
        EXPECT_EQ(options.noWindow, c.noWindow) << qPrintable(c.args.join(' '));
        EXPECT_EQ(options.openedFiles, c.files) << qPrintable(c.args.join(' '));
    }
    // The table has no column for these two flags; its row with them only shows that they are not
    // taken for files.
    EXPECT_TRUE(StartupOptions::parse({"--after-update", "--no-net-check"}).afterUpdate);
    EXPECT_TRUE(StartupOptions::parse({"--after-update", "--no-net-check"}).noNetCheck);
}

// The match is case-sensitive and needs the dot. parse does not apply it: the table expects
// "y.Kestrow" among the opened files, though that ending is refused here.
TEST(StartupOptions, SetupFilesAreKnownByTheirExactExtension)
{
    EXPECT_TRUE(isSetupFileName(QStringLiteral("/tmp/office.kestrow")));
    EXPECT_FALSE(isSetupFileName(QStringLiteral("/tmp/office.Kestrow")));
    EXPECT_FALSE(isSetupFileName(QStringLiteral("/tmp/office.kestrow.txt")));
    EXPECT_FALSE(isSetupFileName(QStringLiteral("/tmp/kestrow")));
}
