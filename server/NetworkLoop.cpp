/*
 * Runs one Asio context on one thread: tasks posted from other threads execute there one after
 * another, and an exception from a handler is logged before the loop goes on.
 */
#include "NetworkLoop.h"

#include "core/Log.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <future>

namespace kestrow::server {

NetworkLoop::NetworkLoop() = default;

NetworkLoop::~NetworkLoop() { stop(); }

void NetworkLoop::start()
{
    if (thread_.joinable())
        return;
    // Without this guard run() would return as soon as no work was pending.
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] {
        for (;;) {
            try {
                io_.run();
                return;
            } catch (const std::exception& e) {
                // A handler's failure must not take every connection down with it.
                klog(QStringLiteral("server: network loop: %1").arg(QString::fromUtf8(e.what())));
            }
        }
    });
}

void NetworkLoop::stop()
{
    if (!thread_.joinable())
        return;
    work_.reset();
    io_.stop();
    thread_.join();
}

void NetworkLoop::post(std::function<void()> task) { boost::asio::post(io_, std::move(task)); }

void NetworkLoop::settle()
{
    if (!thread_.joinable())
        return;
    std::promise<void> done;
    // Tasks run in posting order, so reaching this one means the earlier ones are done.
    post([&done] { done.set_value(); });
    done.get_future().wait();
}

} // namespace kestrow::server
