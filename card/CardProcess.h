#pragma once
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <sys/types.h>

namespace kestrow {

// The card program as a child: its standard input is one end of a local stream socket pair
// (8 MiB buffers both ways), its standard output the null device, its standard error a pipe read
// line by line on a thread of its own. That thread also reaps the child when its standard error
// ends, so no child is left behind whichever way it goes.
class CardProcess {
public:
    using LineHandler = std::function<void(const QString& line)>;
    using ExitHandler = std::function<void()>;

    CardProcess() = default;
    // Closes the input if still open and waits for the child to exit.
    ~CardProcess();
    CardProcess(const CardProcess&) = delete;
    CardProcess& operator=(const CardProcess&) = delete;

    // Empty when started, else what failed ("socket" or "launch"). The handlers run on the
    // reader thread: `onLine` for each non-empty line, then `onExit` once the child is gone.
    std::optional<QString> start(const QString& program, const QStringList& arguments, LineHandler onLine,
                                 ExitHandler onExit);
    // Writes everything, retrying partial and interrupted writes; false on any other failure.
    bool writeAll(const void* data, std::size_t size);
    bool hasInput() const { return input_ >= 0; }
    // The end of input: the program stops in order and exits.
    void closeInput();
    void waitForExit();
    pid_t pid() const { return pid_; }

private:
    void readStatus(int fd);

    pid_t pid_ = -1;
    int input_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable exitedChanged_;
    bool exited_ = false;
    LineHandler onLine_;
    ExitHandler onExit_;
};

} // namespace kestrow
