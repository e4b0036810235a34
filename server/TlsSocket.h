#pragma once
// A TLS stream for Asio and Beast without the memory BIO pair and staging buffers of
// asio::ssl::stream (four buffers of 17 KiB each, for as long as the connection lives). With
// SSL_MODE_RELEASE_BUFFERS an idle connection then holds no buffer at all: tens of thousands of
// devices stay connected in little memory.
//
// OpenSSL writes to the socket directly. Records are read through Asio's reactor (see TlsInput),
// and OpenSSL takes them from there through a BIO: the reactor then knows when a socket has been
// drained, so waiting for the next record costs neither a read() that finds nothing nor an
// epoll_ctl() to re-arm the socket.
//
// One read and one write may be pending at once, on one thread, as Beast's WebSocket does.
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
// After the socket's own headers: it needs their declarations.
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/role.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

namespace kestrow::server {

// What a TLS connection has read from its socket and OpenSSL has not taken yet. A read lands in a
// buffer that the thread's connections share: OpenSSL takes all of it (it reads ahead) right after
// the read, while the buffer is still in the cache. A connection uses a buffer of its own only while
// the shared one holds another's bytes (a read whose completion runs later than the read itself),
// or for what OpenSSL leaves; an idle connection holds none.
class TlsInput {
public:
    explicit TlsInput(int fd) : fd_(fd) {}
    ~TlsInput() { release(); }
    TlsInput(const TlsInput&) = delete;
    TlsInput& operator=(const TlsInput&) = delete;

    int fd() const { return fd_; }
    std::size_t size() const { return size_; }

    // Where the next read from the socket lands; then landed() with what it read.
    boost::asio::mutable_buffer landing()
    {
        Shared& area = shared();
        if (!area.owner || area.owner == this) {
            area.owner = this;
            inShared_ = true;
            return boost::asio::buffer(area.bytes);
        }
        inShared_ = false;
        own_.resize(ownBytes);
        return boost::asio::buffer(own_);
    }
    void landed(std::size_t bytes)
    {
        data_ = inShared_ ? shared().bytes.data() : own_.data();
        at_ = 0;
        size_ = bytes;
        if (!size_)
            release();
    }

    // Copies out up to `wanted` bytes; with none left, reads the socket itself (for a record larger
    // than what landed). Returns -1 with errno set when the socket has nothing either.
    ssize_t take(char* data, std::size_t wanted)
    {
        if (!size_)
            return ::read(fd_, data, wanted);
        const std::size_t n = std::min(wanted, size_);
        std::memcpy(data, data_ + at_, n);
        at_ += n;
        size_ -= n;
        if (!size_)
            release();
        return ssize_t(n);
    }

    // After OpenSSL's turn: what it left moves out of the shared buffer.
    void settle()
    {
        if (!inShared_ || !size_)
            return;
        std::vector<char> rest(data_ + at_, data_ + at_ + size_);
        release();
        own_ = std::move(rest);
        data_ = own_.data();
        at_ = 0;
        size_ = own_.size();
    }

    // What Asio is given to read into; the read itself lands where landing() says.
    static boost::asio::mutable_buffer nominal() { return boost::asio::buffer(shared().bytes); }

private:
    static constexpr std::size_t ownBytes = 4096;

    struct Shared {
        std::array<char, 17 * 1024> bytes; // a whole record and more
        const TlsInput* owner = nullptr;
    };
    static Shared& shared()
    {
        thread_local Shared area;
        return area;
    }

    void release()
    {
        if (inShared_ && shared().owner == this)
            shared().owner = nullptr;
        inShared_ = false;
        if (!size_)
            std::vector<char>().swap(own_);
    }

    int fd_;
    const char* data_ = nullptr;
    std::size_t at_ = 0;
    std::size_t size_ = 0;
    std::vector<char> own_;
    bool inShared_ = false;
};

// A TlsSocket's read, as Asio sees it: its own type, so that the reactor's read for it (below)
// can choose where the bytes land and say when it has drained the socket.
struct DrainingBuffer {
    using value_type = boost::asio::mutable_buffer;
    using const_iterator = const boost::asio::mutable_buffer*;
    boost::asio::mutable_buffer buffer; // never empty, so that Asio does not take the read for a no-op
    TlsInput* input;
    const_iterator begin() const { return &buffer; }
    const_iterator end() const { return &buffer + 1; }
};

} // namespace kestrow::server

namespace boost::asio::detail {

// Asio's read, except that it asks the kernel what is left in the socket after it (TCP_INQ, set on
// the socket by TlsSocket): when nothing is, the read counts as having drained the socket, which
// Asio otherwise assumes only at the end of the stream. The reactor then waits for epoll's next
// edge before it reads again, instead of a read() per message that finds nothing; and unlike a
// wait for readiness it needs no epoll_ctl() to re-arm the socket. The kernel counts a peer's
// close that has come in as something left, so an end that arrived with the last data is read too.
template <>
inline reactor_op::status reactive_socket_recv_op_base<kestrow::server::DrainingBuffer>::do_perform(reactor_op* base)
{
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    kestrow::server::TlsInput& input = *o->buffers_.input;
    const mutable_buffer b = input.landing();
    iovec piece{b.data(), b.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    ssize_t n;
    do {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        n = ::recvmsg(o->socket_, &message, o->flags_ | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    const int error = n < 0 ? errno : 0; // before landed(), which may free memory
    o->bytes_transferred_ = 0;
    input.landed(n > 0 ? std::size_t(n) : 0);
    if (n < 0) {
        if (error == EAGAIN || error == EWOULDBLOCK)
            return not_done;
        o->ec_ = boost::system::error_code(error, boost::asio::error::get_system_category());
        return done;
    }
    o->ec_ = boost::system::error_code();
    o->bytes_transferred_ = std::size_t(n);
    if (n == 0) {
        o->ec_ = boost::asio::error::eof;
        return done_and_exhausted;
    }
    int left = 1; // unknown (no TCP_INQ): as if more were there, which is Asio's own way
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ)
            std::memcpy(&left, CMSG_DATA(c), sizeof left);
    }
    return left == 0 ? done_and_exhausted : done;
}

} // namespace boost::asio::detail

namespace kestrow::server {

class TlsSocket {
public:
    using executor_type = boost::asio::ip::tcp::socket::executor_type;
    using next_layer_type = boost::asio::ip::tcp::socket;

    TlsSocket(boost::asio::ip::tcp::socket socket, SSL_CTX* context)
        : socket_(std::move(socket)), input_(std::make_unique<TlsInput>(int(socket_.native_handle()))),
          ssl_(SSL_new(context))
    {
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
        const int one = 1; // what a read leaves in the socket comes with it (see above)
        setsockopt(input_->fd(), SOL_TCP, TCP_INQ, &one, sizeof one);
        BIO* reading = readMethod() ? BIO_new(readMethod()) : nullptr;
        BIO* writing = BIO_new_socket(input_->fd(), BIO_NOCLOSE);
        if (ssl_ && reading && writing) {
            BIO_set_data(reading, input_.get());
            BIO_set_init(reading, 1);
            SSL_set_bio(ssl_.get(), reading, writing);
            // A write that waits is tried again from its own copy (see async_write_some).
            SSL_set_mode(ssl_.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            SSL_set_accept_state(ssl_.get());
        } else {
            BIO_free(reading);
            BIO_free(writing);
            ssl_.reset();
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
        }, std::forward<Handler>(handler), Mode::reads);
    }

    template <class MutableBuffers, class Handler>
    auto async_read_some(const MutableBuffers& buffers, Handler&& handler)
    {
        const boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
        // With nothing buffered, OpenSSL would only find the buffer empty: read from the socket first.
        const bool readFirst = ssl_ && !SSL_has_pending(ssl_.get()) && input_->size() == 0;
        return run([first](SSL* ssl, std::size_t& done) {
            return SSL_read_ex(ssl, first.data(), first.size(), &done) == 1 ? 1 : 0;
        }, std::forward<Handler>(handler), first.size() == 0 ? Mode::nothing : readFirst ? Mode::readFirst : Mode::reads);
    }

    template <class ConstBuffers, class Handler>
    auto async_write_some(const ConstBuffers& buffers, Handler&& handler)
    {
        // A WebSocket frame comes as its header and its payload: one record for both, not two (and
        // two write() calls). Gathered up to one record's worth, into a buffer of the thread's: the
        // first SSL_write() happens before this returns, and mostly writes it all. Only a write that
        // has to wait keeps a copy of its own.
        boost::asio::const_buffer first = *boost::asio::buffer_sequence_begin(buffers);
        const bool gathered = boost::asio::buffer_sequence_begin(buffers) != boost::asio::buffer_sequence_end(buffers)
            && std::next(boost::asio::buffer_sequence_begin(buffers)) != boost::asio::buffer_sequence_end(buffers);
        if (gathered) {
            thread_local std::vector<char> scratch(maxRecordBytes);
            first = boost::asio::buffer(scratch.data(), boost::asio::buffer_copy(boost::asio::buffer(scratch), buffers));
        }
        return run([first, gathered, kept = std::shared_ptr<std::vector<char>>()](SSL* ssl, std::size_t& done) mutable {
            const int result = SSL_write_ex(ssl, first.data(), first.size(), &done) == 1 ? 1 : 0;
            if (result != 1 && gathered && !kept) {
                const auto* data = static_cast<const char*>(first.data());
                kept = std::make_shared<std::vector<char>>(data, data + first.size());
                first = boost::asio::buffer(*kept);
            }
            return result;
        }, std::forward<Handler>(handler), first.size() == 0 ? Mode::nothing : Mode::writes);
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

    static int readBio(BIO* bio, char* data, std::size_t wanted, std::size_t* got)
    {
        auto* input = static_cast<TlsInput*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        const ssize_t n = input->take(data, wanted);
        if (n > 0) {
            *got = std::size_t(n);
            return 1;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            BIO_set_retry_read(bio);
        else if (n == 0)
            errno = 0; // the peer closed
        *got = 0;
        return 0;
    }

    static long controlBio(BIO*, int command, long, void*)
    {
        return command == BIO_CTRL_FLUSH ? 1 : 0;
    }

    static BIO_METHOD* readMethod()
    {
        static BIO_METHOD* const method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrow socket input");
            if (m) {
                BIO_meth_set_read_ex(m, readBio);
                BIO_meth_set_ctrl(m, controlBio);
            }
            return m;
        }();
        return method;
    }

    enum class Mode {
        nothing,   // an empty buffer: done at once
        reads,     // a step that reads: what it waits for comes through the buffer
        readFirst, // the same, but fill the buffer before the first step
        writes,    // a step that writes; should it need to read, it waits (a read may be pending too)
    };

    // Runs `step` until it succeeds or fails, reading or waiting for the socket whenever OpenSSL
    // wants it.
    template <class Step, class Handler>
    auto run(Step step, Handler&& handler, Mode mode)
    {
        using boost::system::error_code;
        return boost::asio::async_compose<Handler, void(error_code, std::size_t)>(
            [this, step, mode, started = false](auto& self, error_code ec = {}) mutable {
                if (!started) {
                    started = true;
                    if (mode == Mode::nothing || !ssl_) {
                        boost::asio::post(socket_.get_executor(), [self = std::move(self), ssl = bool(ssl_)]() mutable {
                            self.complete(ssl ? error_code() : boost::asio::error::no_memory, 0);
                        });
                        return;
                    }
                    if (mode == Mode::readFirst) {
                        fill(std::move(self));
                        return;
                    }
                } else if (ec) {
                    self.complete(ec, 0);
                    return;
                }
                std::size_t done = 0;
                const int result = step(ssl_.get(), done);
                input_->settle();
                if (result == 1) {
                    self.complete({}, done);
                    return;
                }
                switch (SSL_get_error(ssl_.get(), result)) {
                case SSL_ERROR_WANT_READ:
                    if (mode == Mode::writes)
                        socket_.async_wait(boost::asio::socket_base::wait_read, std::move(self));
                    else
                        fill(std::move(self));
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

    // Reads what the socket has into the buffer, through the reactor: it reads at once when the
    // socket may have more, and otherwise waits for epoll to say so, without re-arming the socket.
    template <class Self>
    void fill(Self&& self)
    {
        socket_.async_read_some(DrainingBuffer{TlsInput::nominal(), input_.get()},
                                [self = std::forward<Self>(self)](boost::system::error_code ec, std::size_t) mutable {
                                    self(ec);
                                });
    }

    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<TlsInput> input_; // where the BIO finds it, however this object moves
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
