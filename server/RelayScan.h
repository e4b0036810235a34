#pragma once
// The common message, a relay {"t":"to","to":…,"data":{…}}, recognised in its text without building
// a JSON object: the relayed message carries the data's own text, so a relay is checked once and
// copied, never parsed into values and written out again.
#include <optional>
#include <string_view>

namespace kestrow::server {

struct RelayRequest {
    std::string_view to;   // the addressee's id, as sent (no escapes)
    std::string_view data; // the data object's text
};

// Only a well-formed JSON object whose "t" is "to", whose "to" is a string without escapes and whose
// "data" is an object, with no escaped or repeated key at the top. Anything else (other messages,
// malformed text, the unusual) is nothing, and goes the general way.
std::optional<RelayRequest> scanRelay(std::string_view text);

} // namespace kestrow::server
