#pragma once
// The poll and checklist cards inside a message bubble.

#include <QColor>
#include <QList>
#include <QSet>
#include <QString>
#include <QWidget>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/models.h"
#include "core/poll.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace lk {

class AppState;

namespace poll_card {

inline constexpr int kWidth = 260;
inline constexpr auto kMarkTime = std::chrono::milliseconds(140);
inline constexpr auto kBarTime = std::chrono::milliseconds(260);
inline constexpr auto kNoticeTime = std::chrono::milliseconds(3000);

// "No votes yet", "1 vote", "n votes"; Russian words for ru, uk and be.
QString votes(qint64 n);
// 100 × votes ÷ total, rounded and kept within 0..100; 0 for no votes.
int percent(qint64 votes, qint64 total);

}  // namespace poll_card

class PollCard : public QWidget {
  Q_OBJECT
 public:
  PollCard(AppState& app, Message message, QColor ink, QColor metaInk, bool mine, QWidget* timeRow,
           QWidget* parent = nullptr);

  bool busy() const { return _busy; }
  const std::optional<QSet<int>>& pending() const { return _pending; }
  // What the card shows, for tests.
  QStringList texts() const;
  // The option rows, in order.
  QList<QWidget*> optionRows() const { return _rows; }
  QPushButton* voteButton() const { return _voteButton; }
  QPushButton* takeBack() const { return _takeBack; }
  QPushButton* closeLink() const { return _closeLink; }

  void choose(int index);
  void showVoters(int index);

 Q_SIGNALS:
  // A voter list was asked for (shown in a sheet).
  void votersShown(int index);

 private:
  void _rebuild();
  QCoro::Task<> _vote(QList<int> choices);
  QCoro::Task<> _close();
  bool _resultsShown() const;
  QSet<int> _selection() const;
  void _notice(const QString& text);

  AppState& _app;
  Message _message;
  QColor _ink;
  QColor _meta;
  bool _mine;
  QWidget* _timeRow;
  std::optional<PollDef> _def;
  PollView _result;
  std::optional<QSet<int>> _pending;
  bool _busy = false;

  QVBoxLayout* _layout = nullptr;
  QWidget* _content = nullptr;
  QList<QWidget*> _rows;
  QPushButton* _voteButton = nullptr;
  QPushButton* _takeBack = nullptr;
  QPushButton* _closeLink = nullptr;
};

class ChecklistCard : public QWidget {
  Q_OBJECT
 public:
  ChecklistCard(AppState& app, Message message, QColor ink, QColor metaInk, bool mine, QWidget* timeRow,
                QWidget* parent = nullptr);

  QStringList texts() const;
  QList<QWidget*> itemRows() const { return _rows; }
  void tick(int index);

 private:
  QCoro::Task<> _check(int index, bool done);

  AppState& _app;
  Message _message;
  QColor _ink;
  QColor _meta;
  bool _mine;
  QList<QWidget*> _rows;
  QStringList _texts;
};

}  // namespace lk
