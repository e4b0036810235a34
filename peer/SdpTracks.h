#pragma once
#include <QHash>
#include <QString>
#include <QStringList>

namespace kestrow {

// Gives every video section the stream id and its track id: a media-level "a=msid:<stream> <track>"
// line and the same pair in its "a=ssrc:N msid:" lines. A section is matched to its track by its
// first payload type.
QString withTrackIds(const QString& sdp, const QHash<int, QString>& trackByPayloadType, const QString& streamId);

// The track id of each media section, by mid: from its media-level msid, else from an ssrc-level
// msid. Sections without either are left out.
QHash<QString, QString> trackIdsByMid(const QString& sdp);

// webrtcbin leaves "profile-level-id" out of the H.264 formats of its answers. A browser reads a
// format without one as Baseline level 1, which does not match the Constrained Baseline it
// offered, and refuses the section: the offered value goes back in, per section and payload type.
QString withOfferedProfileLevelIds(const QString& answer, const QString& offer);

// The mid of each media section, in order ("" for a section without one).
QStringList mediaIds(const QString& sdp);

} // namespace kestrow
