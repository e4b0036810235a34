/*
 * Carries a WebSocket connection over a Beast stream of either kind, with callbacks for what comes
 * in and a queue for what goes out. After the upgrade, reading is a loop: each message is
 * delivered, the buffer emptied and the next read started, until a read fails and ends the
 * session. Texts and the close frame share the queue, whose front entry is the one being written;
 * its completion starts the next. No lock guards the queue or the flags, so calls from outside
 * belong on the thread that runs the stream's handlers.
 */
#pragma once
// A WebSocketLink over Beast, on plain TCP or TLS: one read always pending, a queue of what is to
// be written, and nothing held between messages that an idle connection does not need.
#include "WebSocketLink.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace kestrow::server {

// Pending operations hold a shared_ptr to the session, so it must already be owned by one before
// accept(), sendText() or close() is called.
template <class Stream>
class WebSocketSession final : public WebSocketLink, public std::enable_shared_from_this<WebSocketSession<Stream>> {
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Opened = std::function<void(std::shared_ptr<WebSocketLink>)>;

    WebSocketSession(Stream stream, std::size_t maxMessageBytes)
        : ws_(std::move(stream))
    {
        namespace websocket = boost::beast::websocket;
        // A longer message makes the read fail, which ends the session.
        ws_.read_message_max(maxMessageBytes);
        ws_.auto_fragment(false);
        // Beast runs no timers and sends no pings here: a silent connection stays until an
        // operation fails or abort() is called.
        ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                       websocket::stream_base::none(), false});
    }

    // Completes the upgrade `request` asked for; `opened` runs once it is a WebSocket.
    void accept(Request request, Opened opened)
    {
        // async_accept() refers to the request until it completes, so a member keeps it and the
        // handler frees it.
        request_.emplace(std::move(request));
        ws_.async_accept(*request_, [self = this->shared_from_this(), opened = std::move(opened)](
                                        boost::beast::error_code ec) {
            self->request_.reset();
            if (ec) {
                // After a failed upgrade neither `opened` nor onClosed runs.
                self->abort();
                return;
            }
            // Runs before the first read, so that the callbacks can be set before a message is
            // delivered.
            opened(self);
            self->read();
        });
    }

    void sendText(QByteArray utf8) override
    {
        if (closing_ || ended_)
            return;
        // Counted before the move below, which empties `utf8`.
        queued_ += std::size_t(utf8.size());
        out_.push_back(Out{std::move(utf8), std::nullopt, {}});
        // Beast allows one write at a time; while one is pending, written() gets to this entry.
        if (!writing_)
            writeNext();
    }

    void close(std::uint16_t code, std::string_view reason) override
    {
        if (closing_ || ended_)
            return;
        // Set now, not when the frame goes out, so that nothing can be queued behind it.
        closing_ = true;
        out_.push_back(Out{{}, code, std::string(reason)});
        if (!writing_)
            writeNext();
    }

    void abort() override
    {
        boost::system::error_code ignored;
        // The pending read then fails and leads to end(), so onClosed does not run inside this
        // call.
        boost::beast::get_lowest_layer(ws_).close(ignored);
    }

    // Includes the text being written, which written() subtracts only on completion.
    std::size_t queuedBytes() const override { return queued_; }

    QString peer() const override
    {
        boost::system::error_code ec;
        const auto endpoint = boost::beast::get_lowest_layer(ws_).remote_endpoint(ec);
        if (ec)
            return QStringLiteral("a closed connection");
        return QString::fromStdString(endpoint.address().to_string()) + QLatin1Char(':')
            + QString::number(endpoint.port());
    }

private:
    struct Out {
        // Beast writes straight from these bytes, so the entry stays in the queue until written().
        QByteArray text;
        std::optional<std::uint16_t> closeCode; // a close frame instead of text
        std::string reason;
    };

    void read()
    {
        ws_.async_read(in_, [self = this->shared_from_this()](boost::beast::error_code ec, std::size_t bytes) {
            self->received(ec, bytes);
        });
    }

    void received(boost::beast::error_code ec, std::size_t bytes)
    {
        if (ec) {
            end();
            return;
        }
        const bool text = ws_.got_text();
        if (text && onText) {
            // The view points into in_ and holds only during the callback; the bytes are consumed
            // below.
            const auto data = in_.cdata();
            onText(std::string_view(static_cast<const char*>(data.data()), data.size()));
        } else if (!text && onBinary) {
            onBinary(bytes);
        }
        in_.consume(in_.size());
        // A large message leaves a large buffer behind: an idle connection keeps none.
        if (in_.capacity() > idleBufferBytes)
            in_.shrink_to_fit();
        if (!ended_)
            read();
    }

    void writeNext()
    {
        if (out_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        Out& next = out_.front();
        auto self = this->shared_from_this();
        if (next.closeCode) {
            namespace websocket = boost::beast::websocket;
            // A close frame's payload is at most 125 bytes, two of them the code, so the reason
            // must fit in 123.
            const websocket::close_reason reason(static_cast<websocket::close_code>(*next.closeCode), next.reason);
            ws_.async_close(reason, [self](boost::beast::error_code ec) { self->written(ec); });
        } else {
            ws_.text(true);
            ws_.async_write(boost::asio::buffer(next.text.constData(), std::size_t(next.text.size())),
                            [self](boost::beast::error_code ec, std::size_t) { self->written(ec); });
        }
    }

    void written(boost::beast::error_code ec)
    {
        // With texts of 100 and 50 bytes queued, 150 becomes 50 here; a close entry subtracts 0.
        queued_ -= std::size_t(out_.front().text.size());
        out_.pop_front();
        if (ec) {
            out_.clear();
            queued_ = 0;
            writing_ = false;
            abort(); // the pending read ends too, and reports the end
            return;
        }
        writeNext();
    }

    void end()
    {
        if (ended_)
            return;
        // Set before the callback, so that a sendText() or close() made from it does nothing.
        ended_ = true;
        abort();
        // The callback may drop the last reference its owner holds to this session.
        auto closed = std::move(onClosed);
        // Dropping the callbacks also frees what they captured, which may include references back
        // to this session.
        onText = nullptr;
        onBinary = nullptr;
        if (closed)
            closed();
    }

    static constexpr std::size_t idleBufferBytes = 16 * 1024;

    boost::beast::websocket::stream<Stream> ws_;
    boost::beast::flat_buffer in_;
    std::optional<Request> request_;
    std::deque<Out> out_;
    std::size_t queued_ = 0;
    bool writing_ = false;
    bool closing_ = false;
    bool ended_ = false;
};

} // namespace kestrow::server
