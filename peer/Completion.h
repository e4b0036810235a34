#pragma once
#include "core/MainThread.h"

#include <functional>
#include <memory>

namespace kestrow {

// A completion that runs exactly once on the main thread: with the value given to finish(), or
// with the fallback when the work is dropped without finishing (a failed step, a released promise).
template <typename T> class Completion {
public:
    Completion(std::function<void(T)> fn, T fallback) : fn_(std::move(fn)), fallback_(std::move(fallback)) {}
    ~Completion() { finish(fallback_); }
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    void finish(T value)
    {
        if (!fn_)
            return;
        std::function<void(T)> fn = std::move(fn_);
        fn_ = nullptr;
        postToMain([fn = std::move(fn), value = std::move(value)] { fn(value); });
    }

    static std::shared_ptr<Completion> make(std::function<void(T)> fn, T fallback)
    {
        return std::make_shared<Completion>(std::move(fn), std::move(fallback));
    }

private:
    std::function<void(T)> fn_;
    T fallback_;
};

} // namespace kestrow
