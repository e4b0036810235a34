#pragma once
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace kestrow {

// What the "Video Out" menu needs of the card output layer and of the viewer's sessions. The
// menu owns the choices (which card, which format, the sound offset); the layer behind this
// plays them (CardVideoOut in the program).
class VideoOut {
public:
    struct Card {
        int index = 0;
        QString name;
        QStringList modes;
    };
    struct Session {
        QString hostId;
        QString hostName;
        QList<int> pictures;            // displays showing a picture now, ascending
        int cardDisplay = -1;           // the display playing out, or -1
        std::optional<int> cardDevice;  // the card index of the running output
    };

    virtual ~VideoOut() = default;
    virtual std::vector<Card> cards() = 0;
    // The offered formats in menu order: (identifier, label).
    virtual std::vector<std::pair<QString, QString>> formats() = 0;
    virtual std::vector<Session> sessions() = 0;
    // None when the output started, else the message for the user.
    virtual std::optional<QString> startCard(const QString& hostId, int display, const Card& card, const QString& mode) = 0;
    // Detaches and stops the session's output, giving its sound back to the speakers.
    virtual void stopCard(const QString& hostId) = 0;
    // Re-aims the running output's sound delay after the offset changed.
    virtual void retargetSound(const QString& hostId) = 0;
};

} // namespace kestrow
