#pragma once
// The content of a call message: who called, whether it was answered, its
// time and length, and a button that calls back.

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>

#include "core/models.h"

namespace lk {

namespace call_card {

inline constexpr int kWidth = 230;
inline constexpr int kHeight = 60;
inline constexpr int kPad = 12;
inline constexpr int kButton = 36;
inline constexpr int kArrow = 16;
inline constexpr int kIcon = 22;
inline constexpr QRgb kMissed = 0xFFE5484D;

// What a call message's "meta" and "duration" say.
struct CallInfo {
  bool video = false;
  QString reason;
  bool answered = false;
};
CallInfo infoOf(const Message& message);

}  // namespace call_card

class CallCard : public QWidget {
  Q_OBJECT
 public:
  // onCall gets true for a video call (meta beginning "video").
  CallCard(Message message, bool mine, std::function<void(bool video)> onCall, QWidget* parent = nullptr);

  QString title() const { return _title; }
  // The time, and " · " with the length when answered.
  QString line() const { return _line; }
  bool missed() const { return _missed; }
  bool video() const { return _info.video; }
  bool outgoing() const { return _mine; }
  QString iconName() const;
  QColor arrowColor() const;
  QColor iconColor() const;
  QRectF buttonBox() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  Message _message;
  bool _mine;
  std::function<void(bool)> _onCall;
  call_card::CallInfo _info;
  QString _title;
  QString _line;
  bool _missed = false;
  bool _pressedKey = false;
};

}  // namespace lk
