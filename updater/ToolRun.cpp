/*
 * Starts a program directly through posix_spawn, without a shell, and blocks the calling thread
 * until it has ended. Arguments reach the program as they are, so blanks and quotes need no
 * escaping.
 */
#include "ToolRun.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace kestrow {
namespace {

// Ties destroy to init, so each return path releases the actions. Copying is off because two
// copies would destroy the same actions.
struct SpawnActions {
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t actions;
};

} // namespace

int runTool(const QString& program, const QStringList& arguments)
{
    std::vector<QByteArray> words{QFile::encodeName(program)};
    for (const QString& argument : arguments)
        words.push_back(QFile::encodeName(argument));
    // argv only points into `words`, which must stay alive and unchanged until the spawn is done.
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    SpawnActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so `program` has to be a path such as /usr/bin/unzip.
    if (posix_spawn(&pid, argv[0], &spawn.actions, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    // A signal can interrupt the wait with EINTR; waiting again makes sure the child is still
    // reaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A program ended by a signal has no exit status. It gives -1, which lies outside the real
    // range of 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace kestrow
