#pragma once
// A TLS stream for Asio and Beast that hands the socket itself to OpenSSL, instead of going through
// a memory BIO pair and staging buffers as asio::ssl::stream does (four buffers of 17 KiB each, for
// as long as the connection lives). With SSL_MODE_RELEASE_BUFFERS an idle connection then holds
// no TLS buffer at all: tens of thousands of devices stay connected in little memory.
//
// One read and one write may be pending at once, on one thread, as Beast's WebSocket does.
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/role.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

namespace kestrow::server {

class TlsSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using next_layer_type = boost::asio::ip::tcp::socket;

    TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* context)
        : socket_(std::move(socket)), ssl_(SSL_new(context))
    {
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
        if (ssl_) {
            SSL_set_fd(ssl_.get(), int(socket_.native_handle()));
            SSL_set_accept_state(ssl_.get());
        }
    }
    TlsSocket(TlsSocket&&) = default;
    TlsSocket& operator=(TlsSocket&&) = default;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    next_layer_type& next_layer() noexcept { return socket_; }
    const next_layer_type& next_layer() const noexcept { return socket_; }

    template <class Handler>
    auto async_handshake(Handler&& handler)
    {
        return run([](SSL* ssl, std::size_t& done) {
            done = 0;
            return SSL_do_handshake(ssl);
        }, std::forward<Handler>(handler));
    }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler)
    {
        const boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
        return run([first](SSL* ssl, std::size_t& done) {
            return SSL_read_ex(ssl, first.data(), first.size(), &done) == 1 ? 1 : 0;
        }, std::forward<Handler>(handler), first.size() == 0);
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler)
    {
        // A WebSocket frame comes as its header and its payload: one record for both, not two (and
        // two write() calls). Gathered up to one record's worth; the copy lives as long as the write.
        auto gathered = std::make_shared<std::vector<char>>();
        boost::asio::const_buffer first = *boost::asio::buffer_sequence_begin(buffers);
        if (boost::asio::buffer_sequence_begin(buffers) != boost::asio::buffer_sequence_end(buffers)
            && std::next(boost::asio::buffer_sequence_begin(buffers)) != boost::asio::buffer_sequence_end(buffers)) {
            gathered->resize(std::min<std::size_t>(boost::asio::buffer_size(buffers), maxRecordBytes));
            gathered->resize(boost::asio::buffer_copy(boost::asio::buffer(*gathered), buffers));
            first = boost::asio::buffer(*gathered);
        }
        return run([first, gathered](SSL* ssl, std::size_t& done) {
            return SSL_write_ex(ssl, first.data(), first.size(), &done) == 1 ? 1 : 0;
        }, std::forward<Handler>(handler), first.size() == 0);
    }

    // Sends close_notify if it can go at once, then closes the socket (a closing device does not
    // wait for the answer).
    void shutdown()
    {
        if (ssl_ && SSL_is_init_finished(ssl_.get()))
            SSL_shutdown(ssl_.get());
        ERR_clear_error();
        boost::system::error_code ignored;
        socket_.shutdown(boost::asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    static constexpr std::size_t maxRecordBytes = 16 * 1024;

    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };

    // Runs `step` until it succeeds or fails, waiting for the socket whenever OpenSSL wants it.
    template <class Step, class Handler>
    auto run(Step step, Handler&& handler, bool nothing = false)
    {
        using boost::system::error_code;
        return boost::asio::async_compose<Handler, void(error_code, std::size_t)>(
            [this, step, nothing, started = false](auto& self, error_code ec = {}) mutable {
                if (!started) {
                    started = true;
                    if (nothing || !ssl_) {
                        boost::asio::post(socket_.get_executor(), [self = std::move(self), ssl = bool(ssl_)]() mutable {
                            self.complete(ssl ? error_code() : boost::asio::error::no_memory, 0);
                        });
                        return;
                    }
                } else if (ec) {
                    self.complete(ec, 0);
                    return;
                }
                std::size_t done = 0;
                const int result = step(ssl_.get(), done);
                if (result == 1) {
                    self.complete({}, done);
                    return;
                }
                switch (SSL_get_error(ssl_.get(), result)) {
                case SSL_ERROR_WANT_READ:
                    socket_.async_wait(boost::asio::socket_base::wait_read, std::move(self));
                    return;
                case SSL_ERROR_WANT_WRITE:
                    socket_.async_wait(boost::asio::socket_base::wait_write, std::move(self));
                    return;
                case SSL_ERROR_ZERO_RETURN:
                    ERR_clear_error();
                    self.complete(boost::asio::error::eof, 0);
                    return;
                case SSL_ERROR_SYSCALL:
                    ERR_clear_error();
                    self.complete(errno && errno != EAGAIN ? error_code(errno, boost::system::system_category())
                                                           : error_code(boost::asio::error::eof),
                                  0);
                    return;
                default: {
                    const unsigned long code = ERR_get_error();
                    ERR_clear_error();
                    self.complete(error_code(int(code ? code : 1), boost::asio::error::get_ssl_category()), 0);
                    return;
                }
                }
            },
            handler, socket_);
    }

    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<SSL, SslFree> ssl_;
};

// Beast closes a WebSocket's stream through these (found by argument-dependent lookup).
inline void teardown(boost::beast::role_type, TlsSocket& stream, boost::system::error_code& ec)
{
    stream.shutdown();
    ec = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type, TlsSocket& stream, Handler&& handler)
{
    stream.shutdown();
    boost::asio::post(stream.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(boost::system::error_code()); });
}

} // namespace kestrow::server
