#include "media/album.h"

#include <QDebug>
#include <QHBoxLayout>

#include <cstdlib>

#include "base/i18n.h"
#include "conversation/stand_in.h"
#include "music/track_info.h"

namespace lk {

namespace album {

namespace {

const QString kAlbumMark = QStringLiteral("album:");
const QString kTracks = QStringLiteral("tracks");

bool together(const QList<Message>& list, int in, int neighbour, const QString& key) {
  const Message& a = list.at(in);
  const Message& b = list.at(neighbour);
  if (albumOf(b) != key || a.senderId != b.senderId) return false;
  if (key == kTracks) return std::llabs(a.createdAt - b.createdAt) <= kTrackGapMs;
  return true;
}

}  // namespace

QString albumOf(const Message& message) {
  if (!message.file || message.id <= 0) return {};
  if (message.kind == QLatin1String("photo") || message.kind == QLatin1String("video"))
    return message.meta.startsWith(kAlbumMark) ? message.meta : QString();
  if (track_info::isAudioTrack(message))
    return message.meta.startsWith(kAlbumMark) ? kTracks + QLatin1Char('|') + message.meta : kTracks;
  return {};
}

std::pair<int, int> albumRun(const QList<Message>& list, int index) {
  if (index < 0 || index >= list.size()) return {index, index};
  const QString key = albumOf(list.at(index));
  if (key.isEmpty()) return {index, index};
  int first = index;
  while (first > 0 && together(list, first, first - 1, key))
    --first;
  int last = index;
  while (last + 1 < list.size() && together(list, last, last + 1, key))
    ++last;
  return {first, last};
}

QList<int> albumRows(int tiles) {
  QList<int> rows;
  if (tiles <= 0) return rows;
  if (tiles <= 2) return {tiles};
  if (tiles == 3) return {1, 2};
  if (tiles == 4) return {2, 2};
  int left = tiles;
  switch (tiles % 3) {
    case 1:
      rows = {2, 2};
      left -= 4;
      break;
    case 2:
      rows = {2};
      left -= 2;
      break;
    default:
      break;
  }
  for (; left > 0; left -= 3)
    rows.append(3);
  return rows;
}

void showPictures(QWidget* context, AppState& app, const QList<Message>& pictures, const Message& message) {
  Q_UNUSED(context);
  Q_UNUSED(app);
  for (const Message& m : pictures) {
    if (m.id == message.id) {
      // Stand-in: the viewer comes with the media screens.
      qInfo().noquote() << "picture viewer at" << message.id << "of" << pictures.size();
      return;
    }
  }
}

}  // namespace album

AlbumBubble::AlbumBubble(AppState& app, Chat chat, QList<Message> run, bool mine, double maxWidth,
                         OnMenu onMenu, OnOpen onOpen, QWidget* parent)
    : QWidget(parent),
      _run(std::move(run)),
      _mine(mine),
      _onMenu(std::move(onMenu)),
      _onOpen(std::move(onOpen)) {
  Q_UNUSED(app);
  Q_UNUSED(chat);
  setObjectName(QStringLiteral("albumBubble"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  const QString label =
      i18n::tr(QStringLiteral("Album")) + QStringLiteral(" · ") + QString::number(_run.size());
  auto* frame = new StandIn(label, _run.isEmpty() ? 0 : _run.last().createdAt, nullptr, this,
                            std::min(int(maxWidth), StandIn::kWidth));
  if (mine) row->addStretch();
  row->addWidget(frame);
  if (!mine) row->addStretch();
}

void AlbumBubble::openAt(int index) {
  if (_onOpen && index >= 0 && index < _run.size()) _onOpen(_run.at(index));
}

}  // namespace lk
