/*
 * Accepts TCP connections on one port, runs the TLS handshake if configured, reads HTTP requests
 * and either answers them or turns the connection into a WebSocket for the hub. Each accepted
 * socket gets an HttpSession that keeps itself alive through the handlers of its pending
 * operations and goes from read to received to respond, then back to read on a kept-alive
 * connection. Shared holds the acceptor and the set of sessions still speaking HTTP, and a
 * periodic sweep closes those that have used up their time. When descriptors run out, a spare one
 * is given up briefly to refuse the waiting connection.
 */
#include "HttpFrontend.h"

#include "DeviceConnection.h"
#include "SpareDescriptor.h"
#include "TlsSocket.h"
#include "WebSocketSession.h"

#include "core/Log.h"

#include <QJsonDocument>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <optional>
#include <unordered_set>

namespace kestrow::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view wsPath = "/ws";
constexpr std::string_view enrollPath = "/api/enroll";
constexpr std::string_view unenrollPath = "/api/unenroll";
// Data a peer leaves unacknowledged this long (a dead link, or a device that reads nothing, not
// even the answers to its own WebSocket pings) ends its connection.
constexpr unsigned unacknowledgedTimeoutMs = 15'000;

std::int64_t nowMs() { return Clock::current().monotonicMs(); }

template <class Stream>
constexpr bool isTls = !std::is_same_v<Stream, tcp::socket>;

} // namespace

// A connection that is not (yet) a WebSocket: it has a limited time.
class HttpConnection {
public:
    virtual ~HttpConnection() = default;
    virtual void abort() = 0;
    // Counts from construction and is not reset between requests, so the handshake and all
    // requests of a kept-alive connection share the one time limit.
    std::int64_t sinceMs = nowMs();
    bool handshaking = false;
};

// Held by shared_ptr in sessions, accept handlers and posted sweeps, so it can outlive the
// HttpFrontend; the hub and the API are plain references and must still exist when those run. The
// set http does not own its sessions: each adds itself when constructed and removes itself when
// destroyed or upgraded.
struct HttpFrontend::Shared : std::enable_shared_from_this<HttpFrontend::Shared> {
    Shared(SignalingHub& h, AccountApi& a, asio::io_context& io)
        : hub(h), api(a), acceptor(io)
    {
    }
    SignalingHub& hub;
    AccountApi& api;
    tcp::acceptor acceptor;
    asio::ssl::context* tls = nullptr;
    std::unordered_set<HttpConnection*> http;
    SpareDescriptor spare;
    // Out of descriptors: new connections are refused until one is free.
    bool exhausted = false;
    // Not even the spare could be taken back: accepting waits for the next sweep.
    bool waitingForDescriptor = false;

    void accept();
    void accepted(tcp::socket socket);
    void refuseWaiting();
    void sweep();
};

namespace {

template <class Stream>
class HttpSession final : public HttpConnection, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    HttpSession(std::shared_ptr<HttpFrontend::Shared> shared, Stream stream)
        : shared_(std::move(shared)), stream_(std::move(stream))
    {
        shared_->http.insert(this);
    }
    // After an upgrade the entry is already gone, and erasing it again by key does nothing.
    ~HttpSession() override { shared_->http.erase(this); }

    void start()
    {
        if constexpr (isTls<Stream>) {
            handshaking = true;
            // The captured self is what keeps the session alive: once a handler returns without
            // starting another operation or storing self, the session is destroyed and its socket
            // closes.
            stream_.async_handshake([self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                self->handshaking = false;
                if (ec)
                    self->abort();
                else
                    self->read();
            });
        } else {
            read();
        }
    }

    void abort() override
    {
        // Ends the session's hold on itself, but only when this function returns; resetting
        // stalled_ directly could destroy the object before the close below. Closing also cancels
        // a pending operation, whose handler may call abort again, which is harmless.
        auto keptUntilNow = std::move(stalled_);
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).close(ignored);
    }

private:
    void read()
    {
        // A parser handles a single message, so each request gets a new one. buffer_ is kept, as
        // it may already hold the start of the next request.
        parser_.emplace();
        parser_->body_limit(HttpFrontend::maxRequestBytes);
        http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            self->received(ec);
        });
    }

    void received(beast::error_code ec)
    {
        // Too large to be an API request: it is never read whole, and goes with the stalled ones.
        if (ec == http::error::body_limit) {
            // Without this reference the session would be destroyed as the handler returns. It
            // stays until a sweep finds it older than httpTimeoutMs; with 60 s allowed and a sweep
            // every 5 s, that is roughly 60 to 65 s after it was opened.
            stalled_ = this->shared_from_this();
            return;
        }
        if (ec) {
            abort();
            return;
        }
        request_ = parser_->release();
        parser_.reset();
        const std::string_view target(request_.target().data(), request_.target().size());
        // "/ws?x=1" gives "/ws"; with no '?', find returns npos and substr keeps the whole target.
        // The view points into request_, so it must not be used after respond or upgrade has
        // emptied that.
        const std::string_view path = target.substr(0, target.find('?'));
        if (beast::websocket::is_upgrade(request_)) {
            if (path == wsPath)
                upgrade();
            else
                respond(apiError(404, QStringLiteral("not-found"), QStringLiteral("Not found.")));
            return;
        }
        if (path == wsPath) {
            respond(apiError(426, QStringLiteral("bad-request"), QStringLiteral("This address takes WebSocket connections.")));
            return;
        }
        const bool enroll = path == enrollPath;
        if (!enroll && path != unenrollPath) {
            respond(apiError(404, QStringLiteral("not-found"), QStringLiteral("Not found.")));
            return;
        }
        if (request_.method() != http::verb::post) {
            respond(apiError(405, QStringLiteral("bad-request"), QStringLiteral("Use POST.")));
            return;
        }
        const auto marker = request_.find("X-Kestrow");
        // Spaces around the value are ignored: " 1 " passes, while "true" or a missing header gets
        // 400.
        if (marker == request_.end() || QByteArray(marker->value().data(), qsizetype(marker->value().size())).trimmed() != "1") {
            respond(apiError(400, QStringLiteral("bad-request"), QStringLiteral("This request did not come from Kestrow.")));
            return;
        }
        const QByteArray body = QByteArray::fromStdString(request_.body());
        if (!enroll) {
            respond(shared_->api.unenroll(body));
            return;
        }
        // The reply may come later, with no socket operation pending meanwhile, so the callback's
        // self keeps the session alive. If a sweep has closed the socket by then, the write fails
        // and the session ends.
        shared_->api.enroll(body, [self = this->shared_from_this()](const ApiReply& reply) { self->respond(reply); });
    }

    void respond(const ApiReply& reply)
    {
        response_.emplace(static_cast<http::status>(reply.status), request_.version());
        response_->set(http::field::content_type, "application/json");
        // Version and keep-alive are taken from the request, so both must be read before request_
        // is cleared below.
        response_->keep_alive(request_.keep_alive());
        response_->body() = QJsonDocument(reply.body).toJson(QJsonDocument::Compact).toStdString();
        // Sets Content-Length from the body, so it has to follow the body's assignment.
        response_->prepare_payload();
        request_ = {};
        http::async_write(stream_, *response_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            // Read before the reset, which destroys the response that holds the answer. The
            // response is a member because async_write uses it until this handler runs.
            const bool again = !ec && self->response_->keep_alive();
            self->response_.reset();
            if (again)
                self->read();
            else
                self->abort();
        });
    }

    void upgrade()
    {
        // The stream moves into the WebSocket session, leaving this object an empty shell that
        // ends with the current handler. It must leave the set too, or it would still be counted
        // and swept as an HTTP connection. The accept callback captures only the hub, which has to
        // outlive the WebSocket handshake.
        auto ws = std::make_shared<WebSocketSession<Stream>>(std::move(stream_), std::size_t(maxMessageBytes));
        // A WebSocket has its own limits from here on.
        shared_->http.erase(this);
        SignalingHub& hub = shared_->hub;
        ws->accept(std::move(request_), [&hub](std::shared_ptr<WebSocketLink> link) { hub.accept(std::move(link)); });
    }

    std::shared_ptr<HttpFrontend::Shared> shared_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> request_;
    std::optional<http::response<http::string_body>> response_;
    // Holds a connection that is left waiting, with no operation pending, until it is dropped.
    std::shared_ptr<HttpSession> stalled_;
};

void tune(tcp::socket& socket)
{
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const unsigned timeout = unacknowledgedTimeoutMs;
    // The option takes milliseconds. Failure is ignored here, as for no_delay: the connection
    // works without either.
    setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

} // namespace

void HttpFrontend::Shared::accept()
{
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        // Closing the acceptor ends the chain here; accepting again would only fail again.
        if (ec == asio::error::operation_aborted)
            return;
        // Accepting again at once would fail the same way and spin, so the shortage goes to
        // refuseWaiting. Other errors concern a single connection, and accepting goes on.
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space
            || ec == asio::error::no_memory) {
            self->refuseWaiting();
            return;
        }
        if (!ec)
            self->accepted(std::move(socket));
        self->accept();
    });
}

void HttpFrontend::Shared::accepted(tcp::socket socket)
{
    if (exhausted) {
        exhausted = false;
        klog(QStringLiteral("server: descriptors are free again; accepting connections"));
    }
    tune(socket);
    if (tls) {
        std::make_shared<HttpSession<TlsSocket>>(shared_from_this(), TlsSocket(std::move(socket), tls->native_handle()))
            ->start();
    } else {
        std::make_shared<HttpSession<tcp::socket>>(shared_from_this(), std::move(socket))->start();
    }
}

void HttpFrontend::Shared::refuseWaiting()
{
    if (!exhausted) {
        exhausted = true;
        klog(QStringLiteral("server: out of file descriptors (%1 connections); refusing new ones until one is free")
                 .arg(hub.connectionCount() + http.size()));
    }
    // The connection at the head of the queue is taken and closed, so that it is refused at once
    // rather than left waiting, and the queue does not wake the loop again and again.
    spare.release();
    const int refused = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (refused >= 0)
        ::close(refused);
    // Nothing taken, or not even the spare back: try again on the next sweep, never in a loop.
    if (!spare.restore() || refused < 0) {
        waitingForDescriptor = true;
        return;
    }
    // The next connection to arrive is accepted if a descriptor is free by then, refused if not.
    acceptor.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](beast::error_code ec) {
        if (ec != asio::error::operation_aborted)
            self->accept();
    });
}

void HttpFrontend::Shared::sweep()
{
    // The flag is set only when refuseWaiting returns without a pending accept or wait, so this
    // restarts the one chain and never adds a second.
    if (waitingForDescriptor && spare.restore()) {
        waitingForDescriptor = false;
        accept();
    }
    const std::int64_t now = nowMs();
    // Collected first because abort can destroy a stalled session, whose destructor erases it from
    // http and would break the loop over that set. After 12 s, a connection still in its handshake
    // is dropped (limit 10 s), while one past it stays.
    std::vector<HttpConnection*> stalled;
    for (HttpConnection* c : http) {
        if (now - c->sinceMs > (c->handshaking ? handshakeTimeoutMs : httpTimeoutMs))
            stalled.push_back(c);
    }
    for (HttpConnection* c : stalled)
        c->abort();
}

HttpFrontend::HttpFrontend(NetworkLoop& loop, SignalingHub& hub, AccountApi& api)
    : loop_(loop), shared_(std::make_shared<Shared>(hub, api, loop.context()))
{
    sweepTimer_.startRepeating(std::chrono::seconds(5), [this] {
        // The sweep is posted because the sessions and the acceptor belong to the loop; the copied
        // pointer keeps Shared alive until it has run.
        loop_.post([shared = shared_] { shared->sweep(); });
    });
}

HttpFrontend::~HttpFrontend()
{
    beast::error_code ignored;
    // Cancels the pending accept. This and the aborts below touch the shared state directly
    // instead of posting, so the loop must not be running handlers on another thread meanwhile.
    shared_->acceptor.close(ignored);
    const std::vector<HttpConnection*> open(shared_->http.begin(), shared_->http.end());
    for (HttpConnection* c : open)
        c->abort();
}

bool HttpFrontend::listen(const QHostAddress& address, quint16 port, asio::ssl::context* tls, QString* error)
{
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address.toString().toStdString(), ec);
    const tcp::endpoint endpoint(ip, port);
    auto& acceptor = shared_->acceptor;
    // The first failing step leaves its error in ec, which skips the remaining steps and is the
    // one reported.
    if (!ec)
        acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    // Many devices come back at once after a restart of the server.
    if (!ec)
        acceptor.listen(4096, ec);
    if (ec) {
        if (error)
            *error = QStringLiteral("cannot listen on %1 port %2: %3")
                         .arg(address.toString())
                         .arg(port)
                         .arg(QString::fromStdString(ec.message()));
        beast::error_code ignored;
        acceptor.close(ignored);
        return false;
    }
    // Asked of the socket because port 0 lets the system choose one.
    port_ = acceptor.local_endpoint().port();
    // Set before accept is posted, so the first connection already sees it.
    shared_->tls = tls;
    loop_.post([shared = shared_] { shared->accept(); });
    return true;
}

} // namespace kestrow::server
