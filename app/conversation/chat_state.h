#pragma once
// ChatViewState: the view state of one open chat, shared by the pieces of the
// conversation screen (list, header, search, composer, sending, bubbles,
// reactions, menu, selection). It holds view state only; data lives in AppState.

#include <QHash>
#include <QKeyEvent>
#include <QList>
#include <QMetaObject>
#include <QPointF>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTextDocument>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "core/models.h"
#include "kit/virtual_list.h"
#include "media/voice_recorder.h"

namespace lk {

// The composer's focus: whether it has it, and its key handler (true: handled).
struct FocusNode {
  bool focused = false;
  std::function<bool(QKeyEvent*)> onKey;
};

// setVisible, except that a widget not hidden before, under a parent not shown
// yet, is left to show with its parent: showing it at once would polish it and
// lay it out ahead of that show.
inline void setShown(QWidget* widget, bool shown) {
  if (shown && !widget->isHidden()) return;
  widget->setVisible(shown);
}

// A file staged in the composer: its path and the picture the strip shows.
struct StagedFile {
  QString path;
  QByteArray thumbnail;
};

struct ChatViewState {
  static constexpr double kComposerHeight = 60.0;

  // Composer text; gets the draft at start, saved as the draft at close.
  QTextDocument input;
  int caret = 0;
  FocusNode focus;
  // The message list; offset 0 is the newest end (the list is reversed).
  QPointer<VirtualList> scroll;
  std::optional<Message> replyTo;
  std::optional<Message> editing;
  bool recording = false;
  bool roundMode = false;
  bool loading = true;
  bool loadingOlder = false;
  QPointF recSlide;
  VoiceRecController recCtl;
  QPointer<QWidget> recBarKey;
  std::optional<QString> micHint;
  std::unique_ptr<Timer> micHintTimer;
  std::unique_ptr<Timer> draftTimer;
  // The "Unread messages" bar stands above the item of this message.
  std::optional<qint64> unreadAnchor;
  QPointer<QWidget> composerKey;
  double composerHeight = kComposerHeight;
  bool callBanner = false;
  std::optional<QString> loadError;
  // Scrolled more than 320 px from the newest end.
  bool away = false;
  std::optional<qint64> awayFrom;
  std::optional<QString> stickyDay;
  // The day header last written, the time of the message and the clock it was written for.
  struct DayText {
    qint64 at = 0;
    qint64 now = 0;
    QString text;
  };
  std::optional<DayText> stickyText;
  bool stickyShown = false;
  bool stickyQueued = false;
  std::unique_ptr<Timer> stickyTimer;
  QMetaObject::Connection fallbackSub;
  QList<StagedFile> staged;
  bool radioOn = false;
  bool emojiOpen = false;
  // Message id → the list key of its item (a run's items use the first message's).
  QHash<qint64, VirtualList::Key> keys;
  std::optional<qint64> highlight;
  std::unique_ptr<Timer> highlightTimer;
  QSet<qint64> picked;
  qint64 openedAt = 0;
  QSet<qint64> freshIds;

  // A blank message: what a search over the list that finds nothing answers.
  static const Message& dummy() {
    static const Message blank = [] {
      Message m;
      m.id = 0;
      m.kind = QStringLiteral("text");
      return m;
    }();
    return blank;
  }
};

}  // namespace lk
