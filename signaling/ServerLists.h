#pragma once
#include "DeviceInfo.h"
#include "IceServerInfo.h"

#include <QJsonValue>
#include <QList>

// Reading the lists the signaling server sends. Malformed entries are left out, never fatal.
namespace kestrow::signaling {

// "ice": entries whose "urls" is a list of strings; "username"/"credential" only when strings.
QList<IceServerInfo> parseIceList(const QJsonValue& ice);

// "devices": entries whose id belongs to their key, without this device itself, in server order.
QList<DeviceInfo> parseDeviceList(const QJsonValue& devices, const QString& ownId);

} // namespace kestrow::signaling
