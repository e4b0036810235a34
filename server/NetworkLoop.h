#pragma once
// The server's one network thread: an epoll-based Asio loop that every socket, the signaling hub
// and the account API's replies run on, so that their state needs no locks.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <optional>
#include <thread>

namespace kestrow::server {

class NetworkLoop {
public:
    NetworkLoop();
    ~NetworkLoop();
    NetworkLoop(const NetworkLoop&) = delete;
    NetworkLoop& operator=(const NetworkLoop&) = delete;

    boost::asio::io_context& context() { return io_; }
    // Runs the loop on its own thread until stop().
    void start();
    // Stops the loop and joins its thread; what is still queued never runs.
    void stop();
    // Runs `task` on the loop's thread, later.
    void post(std::function<void()> task);
    // Waits until the loop has run everything posted before this call (for callers that move a
    // test clock and must see what that set off). Not on the loop's own thread.
    void settle();

private:
    boost::asio::io_context io_{1}; // one thread: Asio may skip its locking
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread thread_;
};

} // namespace kestrow::server
