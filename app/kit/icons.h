#pragma once
// The app's own asset icons ("assets/icons/<name>"), drawn tinted: the tint
// replaces the picture's colour and keeps its transparency.

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <optional>

class QPainter;

namespace lk {

namespace icons {

// Whether an icon of that name is among the assets.
bool exists(const QString& name);
// The icon at size × size logical pixels, tinted, for a device pixel ratio.
// Mirrored flips it left to right (the "back" chevron serves as "forward").
QPixmap tinted(const QString& name, double size, const QColor& color, double dpr, bool mirrored = false);
// Draws the icon centred in box at size.
void paint(QPainter& p, const QRectF& box, const QString& name, double size, const QColor& color,
           bool mirrored = false);
// Starts rendering an icon on a worker, for the first paint that draws it at
// that size and device pixel ratio in any colour; nothing when it was
// rendered at that size before.
void prepare(const QString& name, double size, double dpr);

// A picker row's round check box: filled with accent and a white check when
// checked, else a rim in the subtle colour.
void paintCheckBox(QPainter& p, const QRectF& box, bool checked, const QColor& accent, const QColor& subtle);

}  // namespace icons

// An asset icon at a size, tinted with the given colour, else with the
// surrounding text colour.
class LkIcon : public QWidget {
  Q_OBJECT
 public:
  LkIcon(const QString& name, double size, std::optional<QColor> tint = std::nullopt,
         QWidget* parent = nullptr);

  const QString& name() const { return _name; }
  void setName(const QString& name);
  void setTint(std::optional<QColor> tint);
  // Tinted with the current theme's accent at every paint, so an accent
  // change reaches it (a tint given before is dropped).
  void followAccent();
  void setMirrored(bool mirrored);
  QColor color() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _name;
  double _size;
  std::optional<QColor> _tint;
  bool _accent = false;
  bool _mirrored = false;
};

}  // namespace lk
