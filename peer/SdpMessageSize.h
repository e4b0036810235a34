#pragma once
#include <QString>

namespace kestrow {

// The largest data-channel message this side takes, advertised in its descriptions: without
// the attribute the other side assumes 64 KiB and a clipboard text of up to a million bytes
// could not go as one message.
inline constexpr int maxDataChannelMessage = 8 * 1024 * 1024;

// Gives every data-channel section ("m=application") an "a=max-message-size" of
// maxDataChannelMessage, replacing a smaller one the library wrote.
QString withMaxMessageSize(const QString& sdp);

} // namespace kestrow
