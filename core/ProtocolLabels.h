#pragma once
// Domain-separation labels mixed into signatures, HMACs and digests. Every installation and the
// server must use the same bytes, so they live here once and are shared by the client and server.
#include <string_view>

namespace kestrow::labels {

inline constexpr std::string_view pairing = "kestrow-pair-1";          // pairing code digest
inline constexpr std::string_view unattended = "kestrow-unattended-1"; // unattended-access proof
inline constexpr std::string_view envelope = "kestrow1|";              // relayed device messages
inline constexpr std::string_view enroll = "kestrow-enroll1|";         // sign-in request
inline constexpr std::string_view unenroll = "kestrow-unenroll1|";     // sign-out request

static_assert(pairing.size() == 14);
static_assert(unattended.size() == 20);
static_assert(envelope.size() == 9 && envelope.back() == '|');
static_assert(enroll.size() == 16 && enroll.back() == '|');
static_assert(unenroll.size() == 18 && unenroll.back() == '|');

} // namespace kestrow::labels
