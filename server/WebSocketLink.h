#pragma once
// One accepted WebSocket, as the signaling hub sees it: text out through a queue, messages and the
// end of the connection in through callbacks that run on the network loop.
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace kestrow::server {

class WebSocketLink {
public:
    virtual ~WebSocketLink() = default;

    // Queues one text message.
    virtual void sendText(QByteArray utf8) = 0;
    // Sends a close frame with `code` once everything queued before it has gone out.
    virtual void close(std::uint16_t code, std::string_view reason) = 0;
    // Drops the TCP connection at once.
    virtual void abort() = 0;
    // What was queued and has not been written yet, in bytes.
    virtual std::size_t queuedBytes() const = 0;
    // The peer's address and port, for the log.
    virtual QString peer() const = 0;

    std::function<void(std::string_view text)> onText;
    std::function<void(std::size_t bytes)> onBinary;
    // The connection is gone; called once, never from inside a call of the hub's.
    std::function<void()> onClosed;
};

} // namespace kestrow::server
