#pragma once
#include "VideoOut.h"

#include <functional>

namespace kestrow {

class ViewerModel;
class ViewerSession;

// The Video Out menu's card layer: the outputs cardpipe lists on this computer, and each open
// viewer session's own card output. A computer without cards (or without their drivers) lists
// none. Main thread only.
class CardVideoOut final : public VideoOut {
public:
    // `viewer` hands out the viewer model, built on first use.
    explicit CardVideoOut(std::function<ViewerModel&()> viewer);

    std::vector<Card> cards() override;
    std::vector<std::pair<QString, QString>> formats() override;
    std::vector<Session> sessions() override;
    std::optional<QString> startCard(const QString& hostId, int display, const Card& card, const QString& mode) override;
    void stopCard(const QString& hostId) override;
    void retargetSound(const QString& hostId) override;

private:
    ViewerSession* session(const QString& hostId) const;

    std::function<ViewerModel&()> viewer_;
};

} // namespace kestrow
