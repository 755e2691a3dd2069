#pragma once
// Albums: which neighbouring messages of a chat form one run, the tile rows
// of a picture run, its bubble, and the full-screen picture viewer.

#include <QList>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <functional>
#include <utility>

#include "core/models.h"

namespace lk {

class AppState;

namespace album {

// Audio tracks without an album mark join when at most this far apart.
inline constexpr qint64 kTrackGapMs = 20'000;

// The album key of a message; empty: the message belongs to no run.
QString albumOf(const Message& message);
// The first and last index of the run that holds list[index].
std::pair<int, int> albumRun(const QList<Message>& list, int index);
// Tiles of each row, top row first.
QList<int> albumRows(int tiles);

// Opens the picture viewer over pictures at message; nothing when it is not among them.
void showPictures(QWidget* context, AppState& app, const QList<Message>& pictures, const Message& message);

}  // namespace album

// The bubble of a run of pictures and videos (stand-in: a labelled frame with the time row).
class AlbumBubble : public QWidget {
  Q_OBJECT
 public:
  using OnMenu = std::function<void(const Message&, QPoint)>;
  using OnOpen = std::function<void(const Message&)>;

  AlbumBubble(AppState& app, Chat chat, QList<Message> run, bool mine, double maxWidth, OnMenu onMenu,
              OnOpen onOpen, QWidget* parent = nullptr);
  const QList<Message>& run() const { return _run; }
  bool mine() const { return _mine; }
  // Runs the open action with the run's message at index (a tile tap).
  void openAt(int index);

 private:
  QList<Message> _run;
  bool _mine;
  OnMenu _onMenu;
  OnOpen _onOpen;
};

}  // namespace lk
