#pragma once
#include <string>
#include <vector>

namespace kestrow::cardpipe {

struct Options {
    bool list = false;
    int device = 0;
    std::string mode = "1080p2997";
    std::string keyer = "off";
    bool audio = false;
    int audioDelayMs = 100;
    std::string setProfile;

    // Only the two exact words switch keying on.
    bool keying() const { return keyer == "internal" || keyer == "external"; }
    // A profile code is acted on only when it has exactly four characters.
    bool wantsProfile() const { return setProfile.size() == 4; }
};

// Exact comparison; an option that takes a value is ignored as the last argument; unknown
// arguments are ignored; numbers read as atoi does.
Options parseOptions(const std::vector<std::string>& arguments);

} // namespace kestrow::cardpipe
