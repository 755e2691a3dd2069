#pragma once
// Replies: the bar above the composer and the quote at the top of a bubble,
// with their shared picture and one-line text.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QWidget>

#include <functional>
#include <optional>

#include "core/models.h"
#include "kit/kept_picture.h"

class QPainter;

namespace lk {

class AppState;

namespace reply {

// Whether the quote shows a picture.
bool hasReplyPicture(const Message& message);
// The one-line text of the quote.
QString replyLine(const Message& message);

}  // namespace reply

// The small square picture of a quoted message.
class ReplyThumb : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kCorner = 6;
  static constexpr double kPlay = 0.55;
  ReplyThumb(AppState& app, const Message& message, int edge, QWidget* parent = nullptr);
  bool round() const { return _round; }
  bool hasPicture() const { return !_picture.isNull() || _view; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int _edge;
  bool _round = false;
  bool _play = false;
  QImage _picture;
  QWidget* _view = nullptr;
};

// Above the composer: the message replied to or edited, with a cancel control.
class ReplyBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeight = 52;
  ReplyBar(AppState& app, const Message& message, bool editing, std::function<void()> onCancel,
           std::function<void()> onTap = {}, QWidget* parent = nullptr);
  QString title() const { return _title; }
  QString line() const { return _line; }
  QWidget* cancel() const { return _cancel; }
  QSize sizeHint() const override { return {320, kHeight}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  std::function<void()> _onTap;
  QString _title;
  QString _line;
  ReplyThumb* _thumb = nullptr;
  QWidget* _cancel = nullptr;
};

// The quote inside a bubble.
class ReplyBlock : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRadius = 9;
  static constexpr double kStripe = 3.5;
  ReplyBlock(AppState& app, std::optional<Message> source, bool mine, bool gone, QColor ink,
             std::function<void()> onTap = {}, QWidget* parent = nullptr);
  QString name() const { return _name; }
  QString line() const { return _line; }
  bool italic() const { return _italic; }
  bool hasThumb() const { return _thumb != nullptr; }
  QSize sizeHint() const override;
  // How often the block was drawn anew rather than copied from its kept picture (tests).
  int drawings() const { return _kept.drawings(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  int _textLeft() const;
  bool _mine;
  QColor _ink;
  std::function<void()> _onTap;
  QString _name;
  QString _line;
  bool _italic = false;
  double _lineOpacity = 0.92;
  ReplyThumb* _thumb = nullptr;
  // The block as last drawn, copied on every paint while nothing it shows changed.
  struct Look {
    QSize size;
    double dpr = 0;
    QFont name, line;
    QRgb accent = 0;
    bool operator==(const Look&) const = default;
  };
  void _draw(QPainter& p, const Look& look) const;
  KeptPicture<Look> _kept;
};

}  // namespace lk
