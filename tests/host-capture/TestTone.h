#pragma once
#include <atomic>
#include <thread>
#include <vector>

namespace kestrow::test {

// Plays a sine tone of `hz` into the sound server's default sink until destroyed.
class TonePlayer {
public:
    explicit TonePlayer(double hz);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

private:
    void play();

    double hz_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The strongest frequency between 100 and 4,000 Hz, in 5 Hz steps.
double dominantFrequency(const std::vector<float>& mono, int rate);

} // namespace kestrow::test
