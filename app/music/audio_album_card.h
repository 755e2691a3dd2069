#pragma once
// The card of a run of audio tracks (stand-in: a labelled frame with the time row).

#include <QList>
#include <QPoint>

#include <functional>

#include "core/models.h"

#include <QWidget>

namespace lk {

class AppState;

class AudioAlbumCard : public QWidget {
  Q_OBJECT
 public:
  using OnMenu = std::function<void(const Message&, QPoint)>;
  AudioAlbumCard(AppState& app, Chat chat, QList<Message> run, bool mine, double maxWidth, OnMenu onMenu,
                 QWidget* parent = nullptr);
  const QList<Message>& run() const { return _run; }

 private:
  QList<Message> _run;
  OnMenu _onMenu;
};

}  // namespace lk
