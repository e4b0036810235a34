// Simulated cards, for tests and for computers without a card. KESTROW_CARD_SIMULATION names a
// JSON description:
//   {"devices": [{"name": "Card 1",          display name
//                 "output": true,            false: a device without output
//                 "modes": ["1080p2997"],    modes it plays; every mode when absent
//                 "keyingModes": [],         modes it can also key
//                 "keyInternal": false, "keyExternal": false, "keyer": false,
//                 "inUse": false,            another program holds the output
//                 "subDevice": 0, "group": 0, "profile": "", "duplex": "",
//                 "profiles": ["1dfd"],      absent: no selectable profiles
//                 "record": "/folder",       where what is played is written
//                 "pictureLimit": 50,
//                 "dropEvery": 0}]}          > 0: every n-th frame is dropped (late frames)
// Each output is also held exclusively while enabled (a lock file beside the description), so a
// second program playing the same output fails as with real drivers.
#include "CardLayer.h"
#include "FourCC.h"
#include "ModeTable.h"
#include "SimulatedPlayout.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kestrow::cardpipe {
namespace {

std::set<std::uint32_t> modeCodes(const QJsonValue& names, bool allWhenAbsent)
{
    std::set<std::uint32_t> codes;
    if (!names.isArray()) {
        if (allWhenAbsent)
            for (const ModeInfo& mode : modeTable())
                codes.insert(mode.code);
        return codes;
    }
    for (const QJsonValue& name : names.toArray())
        if (const ModeInfo* mode = findMode(name.toString().toStdString()))
            codes.insert(mode->code);
    return codes;
}

SimulatedCardDescription readDescription(const QJsonObject& object, const std::string& lockPath)
{
    SimulatedCardDescription card;
    card.name = object.value("name").toString().toStdString();
    card.hasOutput = object.value("output").toBool(true);
    card.modes = modeCodes(object.value("modes"), true);
    card.keyingModes = modeCodes(object.value("keyingModes"), false);
    card.attributes.keyInternal = object.value("keyInternal").toBool();
    card.attributes.keyExternal = object.value("keyExternal").toBool();
    card.hasKeyer = object.value("keyer").toBool(card.attributes.keyInternal || card.attributes.keyExternal);
    card.inUse = object.value("inUse").toBool();
    card.attributes.subDevice = object.value("subDevice").toInteger();
    card.attributes.group = object.value("group").toInteger();
    card.attributes.profile = fourCC(object.value("profile").toString().toStdString());
    card.attributes.duplex = fourCC(object.value("duplex").toString().toStdString());
    if (object.value("profiles").isArray()) {
        std::vector<std::uint32_t> profiles;
        for (const QJsonValue& code : object.value("profiles").toArray())
            profiles.push_back(fourCC(code.toString().toStdString()));
        card.profiles = profiles;
    }
    card.recordDir = object.value("record").toString().toStdString();
    card.pictureLimit = object.value("pictureLimit").toInt(50);
    card.dropEvery = object.value("dropEvery").toInt(0);
    card.lockPath = lockPath;
    return card;
}

class SimulatedDevice final : public CardDevice {
public:
    explicit SimulatedDevice(SimulatedCardDescription card) : card_(std::move(card)) {}

    std::string displayName() override { return card_.name; }
    CardAttributes attributes() override { return card_.attributes; }
    std::optional<std::vector<std::uint32_t>> profiles() override { return card_.profiles; }
    bool activateProfile(std::uint32_t profile) override
    {
        return card_.profiles
               && std::find(card_.profiles->begin(), card_.profiles->end(), profile) != card_.profiles->end();
    }
    std::unique_ptr<CardPlayout> playout() override
    {
        if (!card_.hasOutput)
            return nullptr;
        return std::make_unique<SimulatedPlayout>(card_);
    }

private:
    SimulatedCardDescription card_;
};

class SimulatedCards final : public CardSystem {
public:
    explicit SimulatedCards(std::string path) : path_(std::move(path)) {}

    std::vector<std::unique_ptr<CardDevice>> devices() override
    {
        std::vector<std::unique_ptr<CardDevice>> devices;
        QFile file(QString::fromStdString(path_));
        if (!file.open(QIODevice::ReadOnly))
            return devices;
        const QJsonArray list = QJsonDocument::fromJson(file.readAll()).object().value("devices").toArray();
        for (qsizetype i = 0; i < list.size(); ++i)
            devices.push_back(std::make_unique<SimulatedDevice>(
                readDescription(list[i].toObject(), path_ + "." + std::to_string(i) + ".lock")));
        return devices;
    }

private:
    std::string path_;
};

} // namespace

std::unique_ptr<CardSystem> openSimulatedCards(const std::string& descriptionPath)
{
    return std::make_unique<SimulatedCards>(descriptionPath);
}

std::unique_ptr<CardSystem> openCardSystem()
{
    if (const char* description = std::getenv("KESTROW_CARD_SIMULATION"); description && *description)
        return openSimulatedCards(description);
    return openDriverCards();
}

} // namespace kestrow::cardpipe
