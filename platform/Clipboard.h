#pragma once
#include <QString>

#include <optional>

namespace kestrow::platform {

// The desktop's clipboard (the CLIPBOARD selection), plain text only. Its change count goes up
// on every change of owner or content, ours included, so a watcher can tell a new clip from the
// one it already saw without reading the text. Main thread only; without a graphical
// application there is no clipboard: the count stays 0 and there is no text.
class Clipboard {
public:
    static Clipboard& shared();

    long changeCount() const { return count_; }
    // The plain text on the clipboard, UTF-8 decoded; nothing when it holds no text.
    std::optional<QString> text() const;
    // Takes the clipboard with `text` as its only content.
    void setText(const QString& text);

private:
    Clipboard();
    long count_ = 0;
};

} // namespace kestrow::platform
