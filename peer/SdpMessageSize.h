#pragma once
#include <QString>

namespace kestrow {

// The largest data-channel message this side takes, advertised in its descriptions: without
// the attribute the other side assumes 64 KiB and a clipboard text of up to a million bytes
// could not go as one message. Room for such a text with the escapes JSON adds to line breaks,
// quotes and backslashes, and below the size at which the library's SCTP fails a send
// (about 2.6 MB here): a larger message is then refused where it is sent, and logged, instead
// of breaking the channel.
inline constexpr int maxDataChannelMessage = 2 * 1024 * 1024;

// Gives every data-channel section ("m=application") an "a=max-message-size" of
// maxDataChannelMessage, replacing a smaller one the library wrote.
QString withMaxMessageSize(const QString& sdp);

} // namespace kestrow
