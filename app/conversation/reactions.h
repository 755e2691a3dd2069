#pragma once
// Reactions: the strip over a bubble's top corner, the quick-reaction row of
// the message menu, and what a chosen "react:" value sends.

#include <QWidget>

#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "kit/rows.h"

namespace lk {

class AppState;

// The strip of one message's reactions, in the server's order.
class Reactions : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 28;
  static constexpr double kEmojiSize = 22;
  static constexpr int kChipPad = 2;
  static constexpr int kCountGap = 3;
  static constexpr int kCountSize = 13;

  Reactions(AppState& app, Message message, QWidget* parent = nullptr);
  // Joins emoji, count and mine flag of each reaction: a change of it animates.
  static QString keyOf(const Message& message);
  // What the strip needs: Σ 26 + count width + 4.
  static double widthOf(const Message& message);
  // The width of one count: 0 below 2, else digits × 8 + 3.
  static double _count(const Reaction& reaction);
  QSize sizeHint() const override;
  // The chips, for tests.
  QList<QWidget*> chips() const { return _chips; }

 private:
  AppState& _app;
  Message _message;
  QList<QWidget*> _chips;
};

// The eight quick reactions, the first row of the message menu.
class ReactionRow : public MenuRow {
  Q_OBJECT
 public:
  static constexpr double kEmojiSize = 21;
  static const QStringList& emoji();
  explicit ReactionRow(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  // Chooses the emoji at index as a tap would.
  void choose(int index);

 protected:
  void tap() override {}
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QList<QWidget*> _cells;
};

namespace reactions {

inline constexpr const char* kPrefix = "react:";
inline constexpr const char* kQuickPref = "quickReaction";
inline const QString kQuickDefault = QStringLiteral("👍");

// Taps on a strip chip and double taps: the haptic, then react without waiting.
void sendQuick(AppState& app, const Message& message, const QString& emoji);
// The menu's answer: a "react:" value sends it while the view is still shown
// and toasts an error; answers true when the value was a reaction.
bool handleMenuResult(AppState& app, QWidget* view, const Message& message, const QString& value);

}  // namespace reactions

}  // namespace lk
