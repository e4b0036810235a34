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

SimulatedCardSpec readSpec(const QJsonObject& object, const std::string& lockPath)
{
    SimulatedCardSpec spec;
    spec.name = object.value("name").toString().toStdString();
    spec.hasOutput = object.value("output").toBool(true);
    spec.modes = modeCodes(object.value("modes"), true);
    spec.keyingModes = modeCodes(object.value("keyingModes"), false);
    spec.attributes.keyInternal = object.value("keyInternal").toBool();
    spec.attributes.keyExternal = object.value("keyExternal").toBool();
    spec.hasKeyer = object.value("keyer").toBool(spec.attributes.keyInternal || spec.attributes.keyExternal);
    spec.inUse = object.value("inUse").toBool();
    spec.attributes.subDevice = object.value("subDevice").toInteger();
    spec.attributes.group = object.value("group").toInteger();
    spec.attributes.profile = fourCC(object.value("profile").toString().toStdString());
    spec.attributes.duplex = fourCC(object.value("duplex").toString().toStdString());
    if (object.value("profiles").isArray()) {
        std::vector<std::uint32_t> profiles;
        for (const QJsonValue& code : object.value("profiles").toArray())
            profiles.push_back(fourCC(code.toString().toStdString()));
        spec.profiles = profiles;
    }
    spec.recordDir = object.value("record").toString().toStdString();
    spec.pictureLimit = object.value("pictureLimit").toInt(50);
    spec.dropEvery = object.value("dropEvery").toInt(0);
    spec.lockPath = lockPath;
    return spec;
}

class SimulatedDevice final : public CardDevice {
public:
    explicit SimulatedDevice(SimulatedCardSpec spec) : spec_(std::move(spec)) {}

    std::string displayName() override { return spec_.name; }
    CardAttributes attributes() override { return spec_.attributes; }
    std::optional<std::vector<std::uint32_t>> profiles() override { return spec_.profiles; }
    bool activateProfile(std::uint32_t profile) override
    {
        return spec_.profiles
               && std::find(spec_.profiles->begin(), spec_.profiles->end(), profile) != spec_.profiles->end();
    }
    std::unique_ptr<CardPlayout> playout() override
    {
        if (!spec_.hasOutput)
            return nullptr;
        return std::make_unique<SimulatedPlayout>(spec_);
    }

private:
    SimulatedCardSpec spec_;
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
                readSpec(list[i].toObject(), path_ + "." + std::to_string(i) + ".lock")));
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
