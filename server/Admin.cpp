/*
 * Carries out administration commands against the store and reports the results to a text stream.
 * A command that changes something checks its input and looks up the records it needs first, then
 * changes the store, and prints only after that has succeeded. A failure leaves a sentence in
 * error_ and returns false or an empty optional. Nothing here contacts a running server: the
 * changed records are what Admissions reads when it admits or rechecks a device. Files holding
 * secrets are written by one shared helper that will not replace an existing file.
 */
#include "Admin.h"

#include "AccessKeys.h"
#include "PasswordHash.h"

#include "core/Clock.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace kestrow::server {
namespace {

// Creates the file and sets its permissions in the same open call, so the content is never on disk
// under wider permissions. NewOnly makes the open itself fail when the path exists, which leaves
// no gap between a check and the creation. The error pointer must not be null, as every failure
// writes through it.
bool writeNewPrivateFile(const QString& path, const QByteArray& content, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner)) {
        *error = file.exists() ? QStringLiteral("%1 already exists.").arg(path)
                               : QStringLiteral("Cannot write %1: %2.").arg(path, file.errorString());
        return false;
    }
    // The flush belongs to the check: write() may only have filled a buffer, and a full disk can
    // show up as late as this.
    if (file.write(content) != content.size() || !file.flush()) {
        *error = QStringLiteral("Cannot write %1: %2.").arg(path, file.errorString());
        // A partial file left behind would make the next attempt fail with "already exists".
        file.remove();
        return false;
    }
    return true;
}

// Zero or less stands for a time that was never recorded. Otherwise seconds become whole
// milliseconds, so 1.75 gives 1750, and the text shows local time to the second.
QString timeText(double seconds)
{
    if (seconds <= 0)
        return QStringLiteral("never");
    return QDateTime::fromMSecsSinceEpoch(qint64(seconds * 1000)).toString(Qt::ISODate);
}

// Used both before storing and before looking up an email, so capitals and surrounding spaces
// never make two users out of one or hide an existing one.
QString normalisedEmail(const QString& email) { return email.trimmed().toLower(); }

} // namespace

Admin::Admin(Store& store, const ServerConfig& config, QTextStream& out)
    : store_(store), config_(config), out_(out)
{
}

// Returns false so that a bool command can end with "return fail(...)"; commands returning an
// optional call it and then return nullopt. Success does not clear the text, so it means something
// only after a failure.
bool Admin::fail(const QString& text)
{
    error_ = text;
    return false;
}

// Trims the name just as createAccount() does before saving it. When nothing is found the error is
// already set, so callers only have to return.
std::optional<AccountRecord> Admin::findAccount(const QString& name)
{
    auto account = store_.accountByName(name.trimmed());
    if (!account)
        fail(QStringLiteral("There is no account named %1.").arg(name));
    return account;
}

bool Admin::createAccount(const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return fail(QStringLiteral("An account needs a name."));
    if (store_.accountByName(trimmed))
        return fail(QStringLiteral("An account named %1 exists already.").arg(trimmed));
    const auto account = store_.createAccount(trimmed, Clock::current().wallSeconds());
    if (!account)
        return fail(QStringLiteral("The account could not be saved."));
    out_ << "Account " << account->name << " created.\n";
    return true;
}

bool Admin::listAccounts()
{
    for (const AccountRecord& a : store_.accounts()) {
        out_ << a.name << (a.suspended ? "  (suspended)" : "") << "  users: " << store_.users(a.id).size()
             << "  devices: " << store_.devices(a.id).size() << '\n';
    }
    return true;
}

// Only the hash goes to the store, so the printed and returned text is the one chance to pass the
// password on; after that resetPassword() has to make another. The final true marks the password
// as one the user must replace.
std::optional<QString> Admin::addUser(const QString& accountName, const QString& email)
{
    const auto account = findAccount(accountName);
    if (!account)
        return std::nullopt;
    const QString normalised = normalisedEmail(email);
    // Tested after trimming, so a space found here is inside the address. This is a rough check
    // for typing mistakes, not a full syntax check.
    if (!normalised.contains(QLatin1Char('@')) || normalised.contains(QLatin1Char(' '))) {
        fail(QStringLiteral("%1 is not an email address.").arg(email));
        return std::nullopt;
    }
    // The lookup takes no account: an email belongs to one user in the whole store, not one in
    // each account.
    if (store_.userByEmail(normalised)) {
        fail(QStringLiteral("A user with the email %1 exists already.").arg(normalised));
        return std::nullopt;
    }
    const QString temporary = password::temporary();
    if (!store_.createUser(account->id, normalised, password::hash(temporary), true)) {
        fail(QStringLiteral("The user could not be saved."));
        return std::nullopt;
    }
    out_ << "User " << normalised << " added to " << account->name << ".\n"
         << "Temporary password: " << temporary << '\n'
         << "The user chooses a new password at the first sign-in.\n";
    return temporary;
}

std::optional<QString> Admin::resetPassword(const QString& email)
{
    const auto user = store_.userByEmail(normalisedEmail(email));
    if (!user) {
        fail(QStringLiteral("There is no user with the email %1.").arg(email));
        return std::nullopt;
    }
    const QString temporary = password::temporary();
    if (!store_.setPassword(user->id, password::hash(temporary), true)) {
        fail(QStringLiteral("The password could not be saved."));
        return std::nullopt;
    }
    out_ << "Temporary password for " << user->email << ": " << temporary << '\n'
         << "The user chooses a new password at the next sign-in.\n";
    return temporary;
}

// The steps run from harmless to lasting: everything that can be refused is checked before a key
// is stored, and the file comes last because it needs the new key's salt. The key text is derived
// from the configured secret and that salt, so a server must use the same secret for proofs made
// with this file to match.
bool Admin::createAccessKey(const QString& accountName, const QString& setupFile, const QString& serverUrl,
                            const QString& label)
{
    const auto account = findAccount(accountName);
    if (!account)
        return false;
    // Only an empty argument falls back to publicUrl. One made of spaces is trimmed to nothing and
    // refused below.
    const QString server = serverUrl.isEmpty() ? config_.publicUrl : serverUrl.trimmed();
    if (server.isEmpty())
        return fail(QStringLiteral("Give the server address with --server, or set publicUrl in the configuration."));
    if (!acceptableServerUrl(server))
        return fail(QStringLiteral("The server address must start with wss:// (ws:// only to this machine)."));
    // The suffix is added before the existence check and the default label, so both use the final
    // path: "site.b" becomes "site.b.kestrow", and its label is "site.b".
    QString path = setupFile;
    if (!path.endsWith(QLatin1String(".kestrow")))
        path += QLatin1String(".kestrow");
    // Catches the usual case before a key is made; writeNewPrivateFile() still decides if the file
    // appears in the meantime.
    if (QFileInfo::exists(path))
        return fail(QStringLiteral("%1 already exists.").arg(path));

    const auto key = store_.createAccessKey(account->id, accesskeys::newSalt(),
                                            label.isEmpty() ? QFileInfo(path).completeBaseName() : label,
                                            Clock::current().wallSeconds());
    if (!key)
        return fail(QStringLiteral("The access key could not be saved."));
    const QJsonObject setup{
        {QStringLiteral("server"), server},
        {QStringLiteral("accessKey"), accesskeys::keyText(config_.accessKeySecret, key->salt)},
    };
    QString error;
    if (!writeNewPrivateFile(path, QJsonDocument(setup).toJson(QJsonDocument::Compact), &error)) {
        // The key is stored already but nobody has received its text, so it is withdrawn rather
        // than left active.
        store_.revokeAccessKey(key->id);
        return fail(error);
    }
    out_ << "Access key " << key->id << " (" << key->label << ") for " << account->name << " written to " << path
         << ".\nHand the file over privately: it lets any computer join the account.\n";
    return true;
}

bool Admin::listAccessKeys(const QString& accountName)
{
    const auto account = findAccount(accountName);
    if (!account)
        return false;
    for (const AccessKeyRecord& k : store_.accessKeys(account->id)) {
        out_ << k.id << "  " << k.label << "  created " << timeText(k.created) << (k.revoked ? "  (revoked)" : "")
             << '\n';
    }
    return true;
}

bool Admin::revokeAccessKey(const QString& keyId)
{
    // Text that is not entirely a number, such as "12x", gets the same answer as an unknown id.
    bool ok = false;
    const qint64 id = keyId.toLongLong(&ok);
    const auto key = ok ? store_.accessKey(id) : std::nullopt;
    if (!key)
        return fail(QStringLiteral("There is no access key %1.").arg(keyId));
    if (!store_.revokeAccessKey(id))
        return fail(QStringLiteral("The access key could not be revoked."));
    out_ << "Access key " << id << " revoked; computers that joined with it are refused.\n";
    return true;
}

bool Admin::listDevices(const QString& accountName)
{
    // An empty name leaves the filter unset, which lists the devices of all accounts; an unknown
    // name is an error, not an empty list.
    std::optional<AccountId> filter;
    if (!accountName.isEmpty()) {
        const auto account = findAccount(accountName);
        if (!account)
            return false;
        filter = account->id;
    }
    for (const DeviceRecord& d : store_.devices(filter)) {
        const auto account = store_.account(d.accountId);
        QString how;
        // Signed out is tested first because signOut() leaves accessKeyId in the record, and such
        // a device would otherwise be shown as using its key.
        if (d.signedOut) {
            how = QStringLiteral("signed out");
        } else if (d.userId) {
            const auto user = store_.user(*d.userId);
            how = QStringLiteral("signed in as ") + (user ? user->email : QStringLiteral("?"));
        } else if (d.accessKeyId) {
            how = QStringLiteral("access key %1").arg(*d.accessKeyId);
        } else {
            how = QStringLiteral("not signed in");
        }
        out_ << d.id << "  " << (account ? account->name : QStringLiteral("?")) << "  \"" << d.name << "\"  " << how
             << "  " << (d.online ? QStringLiteral("online") : QStringLiteral("last seen ") + timeText(d.lastSeen))
             << '\n';
    }
    return true;
}

// The record is kept and marked instead of being deleted. Admissions::admit() relies on the mark
// to refuse the device even when it proves an access key of the same account; without a record it
// would join again as a new device.
bool Admin::signOut(const QString& deviceId)
{
    auto device = store_.device(deviceId.trimmed().toLower());
    if (!device)
        return fail(QStringLiteral("There is no device %1.").arg(deviceId));
    device->signedOut = true;
    device->userId.reset();
    if (!store_.saveDevice(*device))
        return fail(QStringLiteral("The device could not be saved."));
    out_ << "Device " << device->id << " signed out; it stays out until someone signs in on it.\n";
    return true;
}

// Only the account is marked and no device is edited here, so resuming lets its devices back in
// without enrolling them again.
bool Admin::setSuspended(const QString& accountName, bool suspended)
{
    const auto account = findAccount(accountName);
    if (!account)
        return false;
    if (!store_.setSuspended(account->id, suspended))
        return fail(QStringLiteral("The account could not be saved."));
    out_ << "Account " << account->name << (suspended ? " suspended.\n" : " resumed.\n");
    return true;
}

// The database is named after the configuration file: "main.json" gives "main.db". The error
// pointer must not be null.
bool writeStarterConfig(const QString& path, QString* error)
{
    const QJsonObject config = starterConfig(QFileInfo(path).completeBaseName() + QStringLiteral(".db"));
    return writeNewPrivateFile(path, QJsonDocument(config).toJson(QJsonDocument::Indented), error);
}

} // namespace kestrow::server
