#include "Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace kestrow::platform {
namespace {

QClipboard* systemClipboard()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}

} // namespace

Clipboard& Clipboard::shared()
{
    static Clipboard clipboard;
    return clipboard;
}

Clipboard::Clipboard()
{
    // The X back end tells Qt of every new owner of the selection (XFixes); our own writes too.
    if (QClipboard* clipboard = systemClipboard())
        QObject::connect(clipboard, &QClipboard::dataChanged, clipboard, [this] { ++count_; });
}

std::optional<QString> Clipboard::text() const
{
    QClipboard* clipboard = systemClipboard();
    const QMimeData* data = clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

void Clipboard::setText(const QString& text)
{
    if (QClipboard* clipboard = systemClipboard())
        clipboard->setText(text, QClipboard::Clipboard);
}

} // namespace kestrow::platform
