#pragma once
// The attachment panel's building blocks: cards of rows, captions, action
// rows, round and filled buttons, the tab strip's tabs, switches and the
// glyphs the asset icons do not have.

#include <QColor>
#include <QList>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>

class QPainter;
class QVBoxLayout;
class QScrollArea;

namespace lk::attach_ui {

// Draws a named glyph: "doc", "play", "poll", "checklist", "minus", "cloud",
// "picture", "contact", "place", else the asset icon of that name.
void glyph(QPainter& p, const QRectF& box, const QString& name, double size, const QColor& color);
QString tabIcon(int tab);

// A row that reports a left click released inside it.
class TapRow : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;

 Q_SIGNALS:
  void tapped();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool _pressed = false;
};

// An on/off switch row with a label.
class SwitchRow : public TapRow {
  Q_OBJECT
 public:
  SwitchRow(const QString& text, bool on, std::function<void(bool)> onChange, QWidget* parent);
  bool isOn() const { return _on; }
  const QString& text() const { return _text; }
  QSize sizeHint() const override { return {300, 48}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _text;
  bool _on;
  std::function<void(bool)> _onChange;
};

struct ScrollList {
  QScrollArea* area;
  QVBoxLayout* column;
};
ScrollList scrollList(QWidget* parent);

QWidget* card(const QList<QWidget*>& rows, QWidget* parent);
QWidget* caption2(const QString& text, QWidget* parent);
TapRow* actionRow(const QString& icon, const QString& text, std::function<void()> onTap, QWidget* parent);
TapRow* fileRow(const QString& icon, const QString& title, const QString& subtitle, bool accentIcon,
                QWidget* parent);
QPushButton* roundButton(const QString& icon, std::function<void()> onTap, QWidget* parent);
// The filled action button: accent fill, white semi-bold text, stadium shape.
QPushButton* sheetAction(const QString& text, QWidget* parent);
QWidget* stripTab(const QString& icon, const QString& text, std::function<bool()> selected,
                  std::function<void()> onTap, QWidget* parent);
// Gives the strip its frosted fill.
void paintStrip(QWidget* strip);

}  // namespace lk::attach_ui
