// cardpipe: plays pictures and sound read from standard input out of a video card's output, lists
// the outputs, or switches a card's profile. Status lines go to standard error.
#include "CardLayer.h"
#include "Commands.h"
#include "Options.h"

#include <csignal>
#include <unistd.h>

int main(int argc, char** argv)
{
    using namespace kestrow::cardpipe;
    // A parent that goes away must end playback through the end of input, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    const Options options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    const auto cards = openCardSystem();
    if (options.wantsProfile())
        return runSetProfile(cards.get(), options);
    if (options.list)
        return runList(cards.get());
    return runPlay(cards.get(), options, STDIN_FILENO);
}
