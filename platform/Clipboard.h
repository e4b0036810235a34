#pragma once
#include "X11Handles.h"

#include <QString>

#include <memory>
#include <optional>

class QSocketNotifier;

namespace kestrow::platform {

// The desktop's clipboard (the CLIPBOARD selection), plain text only. Its change count goes up
// on every new owner of the selection, ours included, so a watcher can tell a new clip from the
// one it already saw without reading the text. Main thread only; without a graphical
// application there is no clipboard: the count stays 0 and there is no text.
class Clipboard {
public:
    static Clipboard& shared();
    ~Clipboard();

    long changeCount() const { return count_; }
    // The plain text on the clipboard, UTF-8 decoded; nothing when it holds no text.
    std::optional<QString> text() const;
    // Takes the clipboard with `text` as its only content.
    void setText(const QString& text);

private:
    Clipboard();
    void drainEvents();

    long count_ = 0;
    // The X server reports every owner change on a connection of our own (XFixes): Qt's
    // clipboard misses those whose timestamp is older than its own last one.
    x11::DisplayPtr display_;
    int selectionEvent_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace kestrow::platform
