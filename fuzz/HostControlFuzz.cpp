// What a viewer sends on a session's "control" channel reaching the host: input ("mm", "mb",
// "sc", "k", "fl" with "disp"), "clip", "ping", "caps", "mout", "update" and anything else, one
// message per line, through the session's own dispatch into the injector. The desktop's input is
// a stand-in that holds what it is told to hold; after every input the session lets go of
// everything, as it does when the link drops, and nothing may stay held.
#include "FuzzSupport.h"
#include "account/AppCore.h"
#include "core/Clock.h"
#include "host/HostModel.h"
#include "host/HostSession.h"
#include "host/InputBackend.h"
#include "peer/Peer.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

namespace {
using namespace kestrow;

// Holds keys and buttons as a desktop would, and knows buttons 0 to 7 only.
class HeldInput final : public InputBackend {
public:
    std::set<std::uint16_t> keys;
    std::set<std::uint32_t> buttons;

    QRect mainBounds() override { return QRect(0, 0, 1920, 1080); }
    void moveTo(const QPointF&) override {}
    bool knowsButton(std::uint32_t macButton) const override { return macButton < 8; }
    bool button(std::uint32_t macButton, bool down) override
    {
        if (!knowsButton(macButton))
            std::abort(); // the injector must not pass on a button it was told is unknown
        hold(buttons, macButton, down);
        return true;
    }
    void scroll(std::int32_t, std::int32_t) override {}
    bool key(std::uint16_t macCode, bool down, std::uint64_t) override
    {
        hold(keys, macCode, down);
        return true;
    }
    // Even key codes give the text asked for, odd ones do not.
    bool pressIfItTypes(std::uint16_t macCode, const QString&, std::uint64_t) override
    {
        if (macCode % 2)
            return false;
        keys.insert(macCode);
        return true;
    }
    bool modifier(std::uint16_t macCode, bool down) override
    {
        hold(keys, macCode, down);
        return true;
    }
    void type(const QString&) override {}
    std::optional<QPointF> pointerPosition() override { return QPointF(10, 10); }

private:
    template <class Set, class Value>
    static void hold(Set& set, Value value, bool down)
    {
        if (down)
            set.insert(value);
        else
            set.erase(value);
    }
};

struct Setup {
    ManualClock clock;
    std::unique_ptr<AppCore> core;
    std::unique_ptr<HostModel> model;
    std::shared_ptr<HostSession> session;
    HeldInput* input = nullptr;

    Setup()
    {
        Clock::setCurrent(&clock);
        core = std::make_unique<AppCore>();
        model = std::make_unique<HostModel>(*core);
        auto held = std::make_unique<HeldInput>();
        input = held.get();
        session = std::make_shared<HostSession>(*model, QStringLiteral("fuzz-sid"), QStringLiteral("viewer"),
                                                QStringLiteral("Field Laptop"), Peer::create({}, false),
                                                std::vector<std::shared_ptr<FrameSource>>{},
                                                std::make_unique<Injector>(std::move(held)),
                                                std::make_shared<SoundSender>());
        session->sendHook = [](const QJsonObject&) {};
    }
};

Setup* setup = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::start();
    setup = new Setup;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for (const QByteArray& line : fuzz::lines(data, size)) {
        setup->session->control(fuzz::object(line));
        setup->clock.advance(std::chrono::milliseconds(40));
        fuzz::settle();
    }
    Injector& injector = setup->session->injector();
    injector.releaseAll();
    if (!setup->input->keys.empty() || !setup->input->buttons.empty() || !injector.keysDown().empty()
        || !injector.buttons().empty()) {
        std::fprintf(stderr, "input still held after everything was released\n");
        std::abort();
    }
    return 0;
}
