#pragma once
#include "core/DeviceIdentity.h"

#include <QString>

namespace kestrow::release {

struct ReleaseRequest {
    QString buildTree; // where app/Kestrow (and, when built, cardpipe/cardpipe) lie
    QString build;     // digits
    QString version;
    QString outDir;
};

// Writes outDir/Kestrow.app (signed with `key`), outDir/Kestrow-<build>.zip and outDir/latest.json,
// ready to be served side by side by any HTTPS server. False with `error` set on failure.
bool makeRelease(const ReleaseRequest& request, const DeviceIdentity& key, QString* error);

} // namespace kestrow::release
