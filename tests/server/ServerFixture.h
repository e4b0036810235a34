#pragma once
// A server on a loopback port inside the test process, on a manual clock, with an administration
// handle on its own database connection (as the command line has) and helpers for the API.
#include "TestDevice.h"
#include "TestSchema.h"

#include "server/Admin.h"
#include "server/KestrowServer.h"

#include "core/Clock.h"

#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace kestrow::server::test {

struct HttpReply {
    int status = 0;
    QJsonObject body;
};

// POSTs a JSON body; `kestrowHeader` false leaves out "X-Kestrow: 1".
HttpReply post(const QUrl& url, const QByteArray& body, bool kestrowHeader = true);
HttpReply post(const QUrl& url, const QJsonObject& body);

// The "enroll" body a device sends, signed with its identity.
QJsonObject enrollBody(const DeviceIdentity& identity, const QString& email, const QString& password, qint64 ts,
                       const std::optional<QString>& newPassword = std::nullopt);
QJsonObject unenrollBody(const DeviceIdentity& identity, qint64 ts);

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override;
    // Starts the server with `config` as it is then (tests may change it first and call this).
    void startServer();

    QUrl wsUrl() const;
    QUrl apiUrl(const QString& call) const;
    qint64 now() { return qint64(clock.clock.wallSeconds()); }

    // Administration, as the command line does it.
    void createAccount(const QString& name);
    // A fresh access key of the account, as written into its setup file.
    QString accessKey(const QString& account);
    QString addUser(const QString& account, const QString& email);
    // Lets the server's once-a-second look at the database run.
    void tick();
    // A user who has chosen a password and whose device `identity` is enrolled.
    void enrol(const DeviceIdentity& identity, const QString& account, const QString& email);

    ScopedManualClock clock;
    QTemporaryDir dir;
    TestSchema schema;
    ServerConfig config;
    std::unique_ptr<KestrowServer> server;
    std::unique_ptr<Store> adminStore;
    QString adminOutput;
    QTextStream adminStream{&adminOutput};
    std::unique_ptr<Admin> admin;
    int setupFiles = 0;
};

} // namespace kestrow::server::test
