/*
 * Stores and fetches secrets through one of two back ends, chosen on each call by fileBacked:
 * plain files handled here, or the desktop keyring. The string methods are UTF-8 wrappers over the
 * byte methods, and get is a narrowing of lookup. On the file side, itemPath creates the folder
 * and builds the path, and the account name is checked before that path is opened, replaced or
 * deleted.
 */
#include "SecretStore.h"

#include "Log.h"
#include "SystemKeyring.h"
#include "Utf8.h"
#include "XdgPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow {
namespace {

// Account names become file names: anything that could leave the folder is refused.
bool isSafeFileName(const QString& account)
{
    return !account.isEmpty() && account != QLatin1String(".") && account != QLatin1String("..")
        && !account.contains(QLatin1Char('/')) && !account.contains(QChar(0));
}

// Creates the folder as a side effect, even for a lookup or a removal. mkpath makes the parents
// with default permissions; the last folder is made separately so that it gets mode 0700 from the
// start.
QString itemPath(const SecretStore& store, const QString& account)
{
    const QString dir = store.directory();
    // Ignore failures, including the folder existing already.
    QDir().mkpath(QFileInfo(dir).absolutePath());
    ::mkdir(QFile::encodeName(dir).constData(), 0700);
    return dir + QLatin1Char('/') + account;
}

SecretLookup fileLookup(const SecretStore& store, const QString& account)
{
    const QString path = itemPath(store, account);
    if (!isSafeFileName(account))
        return {SecretLookup::Status::missing, {}};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        // An existing file that cannot be opened must not count as missing, or a caller could
        // create a new secret over one it merely failed to read.
        if (!QFileInfo::exists(path))
            return {SecretLookup::Status::missing, {}};
        klog(QStringLiteral("secrets: cannot read %1: %2").arg(path, file.errorString()));
        return {SecretLookup::Status::unavailable, {}};
    }
    QByteArray bytes = file.readAll();
    // readAll returns whatever it got before a failure, so without this check a cut-off secret
    // would be reported as found.
    if (file.error() != QFileDevice::NoError) {
        klog(QStringLiteral("secrets: cannot read %1: %2").arg(path, file.errorString()));
        return {SecretLookup::Status::unavailable, {}};
    }
    return {SecretLookup::Status::found, bytes};
}

// Repeats partial and interrupted writes until all bytes are taken; false tells fileSet that the
// temporary file is incomplete.
bool writeAll(int fd, const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        left -= n;
    }
    return true;
}

// Written to a private temporary file beside the target, then renamed over it, so a reader sees
// the old or the new bytes, never a mix, and the secret is never readable by others.
bool fileSet(const SecretStore& store, const QString& account, const QByteArray& bytes)
{
    const QString path = itemPath(store, account);
    if (!isSafeFileName(account))
        return false;
    const QByteArray target = QFile::encodeName(path);
    // mkostemp replaces the six X characters in this buffer with a unique suffix and creates the
    // file with mode 0600. Staying in the target's folder keeps both names on one file system,
    // which rename needs.
    QByteArray temp = target + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // The data is flushed before the rename, so that a crash does not leave the account's name on
    // a file whose contents never reached the disk.
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    // Closed in a statement of its own so that the descriptor is released after a failed write as
    // well.
    const bool closed = ::close(fd) == 0;
    // Until rename succeeds the old secret is untouched, so a failure at any of these steps costs
    // just the temporary file.
    if (!written || !closed || ::rename(temp.constData(), target.constData()) != 0) {
        ::unlink(temp.constData());
        return false;
    }
    ::chmod(target.constData(), 0600);
    return true;
}

void fileRemove(const SecretStore& store, const QString& account)
{
    const QString path = itemPath(store, account);
    if (isSafeFileName(account))
        ::unlink(QFile::encodeName(path).constData());
}

} // namespace

// Worked out anew on each call: with service "demo" and XDG_DATA_HOME unset it is
// ~/.local/share/demo.
QString SecretStore::directory() const { return xdg::dataHome() + QLatin1Char('/') + service; }

SecretLookup SecretStore::lookup(const QString& account) const
{
    return fileBacked ? fileLookup(*this, account) : keyring::lookup(service, account);
}

std::optional<QByteArray> SecretStore::get(const QString& account) const
{
    SecretLookup found = lookup(account);
    if (found.status != SecretLookup::Status::found)
        return std::nullopt;
    // The explicit move is needed because a member of a local object is not moved from
    // automatically on return.
    return std::move(found.bytes);
}

bool SecretStore::set(const QString& account, const QByteArray& bytes) const
{
    // The keyring replaces an item in place: clearing it first would lose it when storing fails.
    return fileBacked ? fileSet(*this, account, bytes) : keyring::store(service, account, bytes);
}

void SecretStore::remove(const QString& account) const
{
    if (fileBacked)
        fileRemove(*this, account);
    else
        keyring::clear(service, account);
}

// Stored bytes that are not valid UTF-8 also give nothing here, though get would return them.
std::optional<QString> SecretStore::getString(const QString& account) const
{
    const auto bytes = get(account);
    if (!bytes)
        return std::nullopt;
    return decodeUtf8(*bytes);
}

void SecretStore::setString(const QString& account, const QString& value) const
{
    set(account, value.toUtf8());
}

} // namespace kestrow
