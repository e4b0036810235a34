/*
 * Translates the Video Out menu's requests into calls on the card outputs and on the viewer's
 * sessions. Nothing is cached: the lists are built afresh on each call. A session is looked up by
 * its host id each time, so an id whose session has closed finds nothing.
 */
#include "CardVideoOut.h"

#include "card/SessionCard.h"
#include "viewer/ViewerModel.h"
#include "viewer/ViewerSession.h"

namespace kestrow {

CardVideoOut::CardVideoOut(std::function<ViewerModel&()> viewer) : viewer_(std::move(viewer)) {}

std::vector<VideoOut::Card> CardVideoOut::cards()
{
    std::vector<Card> cards;
    for (const CardOutput::Device& device : CardOutput::devices())
        cards.push_back(Card{device.index, device.name, device.modes});
    return cards;
}

std::vector<std::pair<QString, QString>> CardVideoOut::formats() { return CardOutput::formats(); }

std::vector<VideoOut::Session> CardVideoOut::sessions()
{
    std::vector<Session> sessions;
    for (const auto& [id, session] : viewer_().sessions()) {
        const SessionCard& card = session->card();
        // The device index is read only when the session has a card; otherwise it stays empty,
        // which keeps "no card" apart from device 0.
        sessions.push_back(Session{id, session->hostName(), session->pictures(), card.cardDisplay(),
                                   card.card() ? std::optional<int>(card.card()->device()) : std::nullopt});
    }
    return sessions;
}

// The map's entry keeps the session, so use the pointer within the current call and don't store
// it.
ViewerSession* CardVideoOut::session(const QString& hostId) const
{
    const auto& open = viewer_().sessions();
    const auto found = open.find(hostId);
    return found == open.end() ? nullptr : found->second.get();
}

std::optional<QString> CardVideoOut::startCard(const QString& hostId, int display, const Card& card, const QString& mode)
{
    // A session that closed meanwhile has nothing to start.
    ViewerSession* target = session(hostId);
    if (!target)
        return std::nullopt;
    return target->card().startCard(display, CardOutput::Device{card.index, card.name, card.modes}, mode);
}

void CardVideoOut::stopCard(const QString& hostId)
{
    if (ViewerSession* target = session(hostId))
        target->card().stopCard();
}

void CardVideoOut::retargetSound(const QString& hostId)
{
    ViewerSession* target = session(hostId);
    if (!target || !target->card().card())
        return;
    // The sound target depends on the display the card shows, so it is worked out anew from the
    // current one.
    SessionCard& card = target->card();
    card.card()->setAudioDelay(card.cardSoundTarget(card.cardDisplay()));
}

} // namespace kestrow
