#pragma once
// Sending later: the send-time sheet, how a send time is worded in notices,
// and the sheet of a chat's scheduled messages.

#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "core/models.h"

class QVBoxLayout;

namespace lk {

class AppState;
class SendWheel;

namespace schedule_ui {

inline constexpr qint64 kLeadSecs = 120;
inline constexpr qint64 kYearSecs = 31'536'000;
inline constexpr int kSheetWidth = 560;
inline constexpr double kListShare = 0.7;

// What tests answer instead of showing the sheets.
struct Seams {
  // Given the initial time: the chosen time, or nothing for a dismissal.
  std::function<std::optional<QDateTime>(std::optional<QDateTime> initial)> sendTime;
  // Given the chat id, instead of showing its scheduled messages.
  std::function<void(qint64 chatId)> scheduled;
};
Seams& seams();

// "today" or "tomorrow" by whole calendar days, else the date ("MMMEd"),
// then ", " and the time ("Hm"), in the interface language.
QString whenText(const QDateTime& time);

// The earliest time to choose: now + 120 s without its seconds, plus a minute.
QDateTime earliest(const QDateTime& now);
// 09:00 on tomorrow's date.
QDateTime tomorrowAt(const QDateTime& now);
// 09:00 on the first Monday after today.
QDateTime nextMonday(const QDateTime& now);
// The quick choices at that moment, labels translated.
QList<std::pair<QString, QDateTime>> quickChoices(const QDateTime& now);
// A 12-hour wheel only for an English interface whose locale writes 12-hour times.
bool twelveHour(const QLocale& locale = QLocale());

// The chosen local time, or nothing when the sheet is dismissed.
QCoro::Task<std::optional<QDateTime>> pickSendTime(QWidget* context, std::optional<QDateTime> initial = {});
// The sheet of the chat's scheduled messages; completes when it closes.
QCoro::Task<> showScheduled(QWidget* context, AppState& app, qint64 chatId);

}  // namespace schedule_ui

// The send-later sheet's content.
class TimeSheet : public QWidget {
  Q_OBJECT
 public:
  explicit TimeSheet(std::optional<QDateTime> initial, QWidget* parent = nullptr);

  QDateTime minimum() const { return _min; }
  QDateTime when() const { return _when; }
  SendWheel* wheel() const { return _wheel; }
  // The quick-choice chips, in order.
  QList<QWidget*> chips() const { return _chips; }
  QWidget* sendButton() const { return _send; }
  void set(const QDateTime& time);

 private:
  QDateTime _fit(const QDateTime& t) const { return t < _min ? _min : t; }
  void _build();

  QDateTime _min;
  QDateTime _when;
  int _counter = 0;
  QVBoxLayout* _layout = nullptr;
  QWidget* _chipRow = nullptr;
  QList<QWidget*> _chips;
  SendWheel* _wheel = nullptr;
  QWidget* _send = nullptr;
};

// The scheduled messages sheet's content; redrawn whenever the state notifies.
class ScheduledSheet : public QWidget {
  Q_OBJECT
 public:
  ScheduledSheet(AppState& state, qint64 chatId, QWidget* parent = nullptr);

  // The rows shown, in order (none while the list is empty).
  QList<QWidget*> rows() const { return _rows; }
  QString emptyText() const;
  // Runs a row's action: "now", "time" or "delete".
  QCoro::Task<> act(Scheduled item, QString action);
  QSize sizeHint() const override;

 private:
  void _rebuild();

  AppState& _state;
  qint64 _chatId;
  QVBoxLayout* _list = nullptr;
  QList<QWidget*> _rows;
  QWidget* _empty = nullptr;
};

}  // namespace lk
