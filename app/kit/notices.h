#pragma once
// The notice area of a window: floating notices near its bottom edge, above
// the bars along it (the composer, the tab bar), one at a time, each leaving
// by itself after its time.

#include <QPointer>
#include <QQueue>
#include <QString>
#include <QWidget>

#include <chrono>

#include "kit/motion.h"

namespace lk {

class Notice : public QWidget {
  Q_OBJECT
 public:
  static constexpr auto kTransition = std::chrono::milliseconds(250);
  static constexpr int kMinWidth = 200;
  static constexpr int kMaxWidth = 360;
  static constexpr int kWindowInset = 24;
  static constexpr int kBottomGap = 16;

  Notice(const QString& text, std::chrono::milliseconds duration, QWidget* window);

  const QString& text() const { return _text; }
  bool isLeaving() const { return _leaving; }
  // The width of a notice in a window of that width.
  static int widthFor(int windowWidth);

  // The lowest line the notice's bottom edge keeps above (the window's height when nothing is below it).
  void setFloor(int floor);
  int floor() const { return _floor; }

  void enter();
  // Starts leaving; emits gone() once it has.
  void dismiss();
  void place();

 Q_SIGNALS:
  void gone();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int heightFor(int width) const;

  QString _text;
  std::chrono::milliseconds _duration;
  int _floor = -1;
  Animation _show;
  Timer _timer;
  bool _leaving = false;
};

class NoticeArea : public QObject {
  Q_OBJECT
 public:
  // The area of the context's window, made on first use.
  static NoticeArea* of(QWidget* context);

  // Dismisses the notice showing now and queues the text, which shows as
  // soon as the notices before it have gone.
  void show(const QString& text, std::chrono::milliseconds duration);
  Notice* current() const { return _current; }
  int queued() const { return int(_queue.size()); }
  // The top of the highest shown bar under the span [left, right) of the
  // window, or the window's height when none lies there.
  int floorFor(int left, int right) const;
  // Places the notice showing again, above the bars as they lie now.
  void replace();
  // The area of the window, when one was made.
  static NoticeArea* existing(const QWidget* window);

 Q_SIGNALS:
  // A bar that notices stand above showed, hid, moved or changed size.
  void floorsChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit NoticeArea(QWidget* window);
  void next();

  struct Pending {
    QString text;
    std::chrono::milliseconds duration;
  };
  QPointer<QWidget> _window;
  QPointer<Notice> _current;
  QQueue<Pending> _queue;
};

namespace notices {

// Marks a bar along a window's bottom edge (a composer, a tab bar, a page's
// bottom row): while it shows, notices stand above it.
void keepAbove(QWidget* bar);

}  // namespace notices

}  // namespace lk
