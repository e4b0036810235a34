#pragma once
#include <algorithm>
#include <cstdint>

namespace kestrow::server {

// A rate limit: holds up to `burst` tokens, refilled at `rate` per second; take() spends some.
class TokenBucket {
public:
    TokenBucket(double rate, double burst, std::int64_t nowMs)
        : rate_(rate), burst_(burst), tokens_(burst), lastMs_(nowMs)
    {
    }

    // False, and nothing spent, when fewer than `amount` tokens are left.
    bool take(double amount, std::int64_t nowMs)
    {
        if (nowMs > lastMs_) {
            tokens_ = std::min(burst_, tokens_ + rate_ * double(nowMs - lastMs_) / 1000.0);
            lastMs_ = nowMs;
        }
        if (tokens_ < amount)
            return false;
        tokens_ -= amount;
        return true;
    }

private:
    double rate_;
    double burst_;
    double tokens_;
    std::int64_t lastMs_;
};

} // namespace kestrow::server
