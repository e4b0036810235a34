#pragma once
#include "SecretStore.h"

#include <QSettings>
#include <QString>
#include <memory>
#include <optional>

namespace kestrow {

inline constexpr const char* applicationId = "com.marlix.kestrow";

// What an instance is: its role word and the profile read once from KESTROW_PROFILE (absent when
// unset or empty). Suite name, preference store and secret store follow from them.
struct KestrowEnv {
    explicit KestrowEnv(QString role);

    QString role;
    std::optional<QString> profile;

    QString suiteName() const;
    // The instance's preferences: $XDG_CONFIG_HOME/<suiteName>.conf (INI).
    std::unique_ptr<QSettings> defaults() const;
    SecretStore secrets() const;
};

// The standard store: $XDG_CONFIG_HOME/com.marlix.kestrow.conf.
std::unique_ptr<QSettings> standardDefaults();
// A suite by name; the standard store when the name is the application's own identifier or the
// suite's file cannot be used.
std::unique_ptr<QSettings> preferenceSuite(const QString& suiteName);

} // namespace kestrow
