#pragma once
#include "CardLayer.h"
#include "Options.h"

namespace kestrow::cardpipe {

// The three things cardpipe does; each returns the exit status. `cards` is nullptr when the
// drivers are missing.
int runList(CardSystem* cards);
int runSetProfile(CardSystem* cards, const Options& options);
int runPlay(CardSystem* cards, const Options& options, int inputFd);

} // namespace kestrow::cardpipe
