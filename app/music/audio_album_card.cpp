/*
 * Builds the card as one placeholder frame, labelled with the track count and the time of the last
 * message.
 */
#include "music/audio_album_card.h"

#include <QHBoxLayout>

#include "base/i18n.h"
#include "conversation/stand_in.h"

namespace lk {

AudioAlbumCard::AudioAlbumCard(AppState&, Chat, QList<Message> run, bool mine, double maxWidth, OnMenu onMenu,
                               QWidget* parent)
    : QWidget(parent), _run(std::move(run)), _onMenu(std::move(onMenu)) {
  setObjectName(QStringLiteral("audioAlbumCard"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  // Uses _run because the parameter run was already moved from.
  const QString label =
      i18n::tr(QStringLiteral("Tracks")) + QStringLiteral(" · ") + QString::number(_run.size());
  auto* frame = new StandIn(label, _run.isEmpty() ? 0 : _run.last().createdAt, nullptr, this,
                            std::min(int(maxWidth), StandIn::kWidth));
  // The stretch on one side pushes own cards right and others left.
  if (mine) row->addStretch();
  row->addWidget(frame);
  if (!mine) row->addStretch();
}

}  // namespace lk
