#pragma once
// The time and status row that ends a message, in bubbles and albums alike.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QSize>
#include <QString>
#include <QWidget>

#include <optional>

#include "core/models.h"
#include "kit/kept_picture.h"

class QPainter;

namespace lk {

namespace time_row {

inline constexpr QRgb kFailedRed = 0xFFEF4444;

// The status mark of my message's time row.
enum class Status { none, failed, pending, relayHeard, relay, sent, read };
Status statusOf(const Message& message, const Chat& chat, bool mine);

}  // namespace time_row

// The time and status row that ends a message.
class TimeRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kTextSize = 12;
  static constexpr int kIconGap = 3;
  static constexpr int kIcon = 15;
  TimeRow(QString text, time_row::Status status, QColor color, QWidget* parent = nullptr);
  const QString& text() const { return _text; }
  // Another time (a row shown for another message): measured and drawn anew.
  void setText(const QString& text);
  time_row::Status status() const { return _status; }
  // Another mark of the same width (sent and read): repainted, not measured again.
  void setStatus(time_row::Status status);
  QColor color() const { return _color; }
  QSize sizeHint() const override;
  // How often the row was drawn anew rather than copied from its kept picture (tests).
  int drawings() const { return _picture.drawings(); }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The text's font, made once until the widget's font, parent or screen changes.
  const QFont& textFont() const;
  void forgetFont();

  QString _text;
  time_row::Status _status;
  QColor _color;
  mutable std::optional<QFont> _font;
  // Measured once for the font.
  mutable QSize _hint;
  // The row as last drawn, copied on every paint while nothing it shows changed.
  struct Look {
    QSize size;
    double dpr = 0;
    QFont font;
    QString text;
    time_row::Status status = time_row::Status::none;
    bool operator==(const Look&) const = default;
  };
  void draw(QPainter& p, const QFont& font) const;
  KeptPicture<Look> _picture;
};

}  // namespace lk
