#pragma once
// The photo editor's own controls on its black page: icon buttons, palette
// swatches, the fine slider, ratio chips, tool tabs, the drawing area and the
// label dialog.

#include <QAbstractButton>
#include <QPointF>
#include <QString>
#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

#include "kit/motion.h"
#include "kit/overlay.h"
#include "media/photo_editor_page.h"

class QPlainTextEdit;
class QPushButton;

namespace lk::photo_editor {

inline constexpr QRgb kToolbarFill = 0xFF1C1C1E;
inline constexpr QRgb kDimmed = 0x73FFFFFF;
inline constexpr QRgb kUndoEmpty = 0x4DFFFFFF;

// The editor's icons: "undo", "turn", "crop", "brush", "title", drawn in a colour.
void paintIcon(QPainter& p, const QRectF& box, const QString& name, double size, const QColor& color);

// A round icon button with a tooltip; dimmed while disabled.
class IconButton : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int kBox = 40;
  static constexpr int kIcon = 22;
  IconButton(QString icon, const QString& tooltip, QWidget* parent = nullptr);
  void setDisabledColor(QRgb color) { _disabled = color; }
  QSize sizeHint() const override { return {kBox, kBox}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _icon;
  QRgb _disabled = kDimmed;
};

// One palette entry: a circle of the colour, larger with a white border when selected.
class ColourSwatch : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr int kBox = 36;
  static constexpr double kSmall = 22;
  static constexpr double kLarge = 30;
  ColourSwatch(QRgb color, QWidget* parent = nullptr);
  QRgb color() const { return _color; }
  bool selected() const { return _selected; }
  void setSelected(bool selected);
  QSize sizeHint() const override { return {kBox, kBox}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRgb _color;
  bool _selected = false;
  Animation _grow{std::chrono::milliseconds(kSwatchTime)};
};

// A horizontal slider over a range of doubles in 1000 fine steps. A change
// begins on a press, on the thumb or the track, which jumps to the pointer.
class EditSlider : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSteps = 1000;
  static constexpr int kThumb = 18;
  EditSlider(double min, double max, QWidget* parent = nullptr);
  double value() const;
  int step() const { return _step; }
  // Shows a value without telling anyone.
  void setValue(double v);
  QSize sizeHint() const override { return {200, 32}; }
  // The x of a value's step inside the widget (tests aim with it).
  double xOf(double v) const;

 Q_SIGNALS:
  void began();
  void moved(double value);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  int stepAt(double x) const;
  void moveTo(int step);
  double _min;
  double _max;
  int _step = 0;
  bool _down = false;
};

// A compact choice chip without a check mark.
class RatioChip : public QAbstractButton {
  Q_OBJECT
 public:
  RatioChip(const QString& text, QWidget* parent = nullptr);
  void setSelected(bool selected);
  bool selected() const { return _selected; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool _selected = false;
};

// A tool tab: an icon over its label, bright when current.
class ToolTab : public QAbstractButton {
  Q_OBJECT
 public:
  ToolTab(QString icon, const QString& text, QWidget* parent = nullptr);
  void setCurrent(bool current);
  bool current() const { return _current; }
  QSize sizeHint() const override { return {80, 52}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _icon;
  bool _current = false;
};

// The drawing area: painted by the page, its taps and drags sent to it. A
// press released within the drag distance is a tap.
class EditCanvas : public QWidget {
  Q_OBJECT
 public:
  explicit EditCanvas(PhotoEditorPage* page, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  PhotoEditorPage* _page;
  std::optional<QPointF> _down;
  bool _panning = false;
};

// A small switch.
class PlateSwitch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit PlateSwitch(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {44, 26}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The label dialog: a dark card with the title "Text", the field, the
// swatches and the plate switch; Delete (existing labels), Cancel and Done.
class LabelDialog : public ModalLayer {
  Q_OBJECT
 public:
  static constexpr int kMaxLines = 4;
  LabelDialog(QWidget* context, const QString& text, QRgb color, bool plate, bool existing);

  QPlainTextEdit* field() const { return _field; }
  QList<ColourSwatch*> swatches() const { return _swatches; }
  PlateSwitch* plateSwitch() const { return _plate; }
  QPushButton* button(const QString& name) const;
  QRgb color() const { return _color; }

  // The dialog's answer, or nothing when cancelled or dismissed.
  static QCoro::Task<std::optional<LabelResult>> ask(QWidget* context, QString text, QRgb color, bool plate,
                                                     bool existing);

 protected:
  void place() override;

 private:
  void fitField();
  void pick(QRgb color);
  QPlainTextEdit* _field = nullptr;
  QList<ColourSwatch*> _swatches;
  PlateSwitch* _plate = nullptr;
  QList<QPushButton*> _buttons;
  QRgb _color;
};

}  // namespace lk::photo_editor
