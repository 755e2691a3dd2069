#pragma once
// A message text with its tail (time and marks): the tail sits at the right
// end of the last line when it fits there, else on a line of its own.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QSizeF>
#include <QString>
#include <QTextLayout>
#include <QWidget>

#include <memory>
#include <optional>
#include <utility>

#include "kit/emoji_font.h"
#include "kit/emoji_paint.h"
#include "kit/paint_memo.h"

namespace lk {

class TextTail : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kSlack = 3;  // the last line is measured this much narrower
  static constexpr double kGap = 8;    // between the last line and the tail
  static constexpr double kRaise = 1;  // a tail on the last line sits this much higher

  struct Measure {
    QSizeF size;
    bool fits = false;
    QPointF tailAt;
  };
  // The size and the tail's place for a maximum width, a last line and the two sizes.
  static Measure measure(double maxWidth, double lastLine, QSizeF text, QSizeF tail);

  // Takes the tail as its child.
  explicit TextTail(QWidget* tail, QWidget* parent = nullptr);

  // The text in a font (before the text scale), the direction and the scale.
  // Equal values change nothing; others lay the text out anew.
  void set(const QString& text, const QFont& font, Qt::LayoutDirection direction, double scale);
  void setColor(const QColor& color);
  void setLineHeight(double factor);
  QWidget* tail() const { return _tail; }
  // Takes a tail, made with this view as its parent or made its child here.
  void setTail(QWidget* tail);
  // Places the tail again by the last decision (a text set anew in a box of the same size).
  void placeTail() { _placeTail(); }
  // Gives the tail up: this view no longer places it.
  QWidget* releaseTail() { return std::exchange(_tail, nullptr); }
  const QString& text() const { return _text; }
  double scale() const { return _scale; }
  QFont drawnFont() const;

  // The width of the last line laid out at maxWidth − 3.
  double lastLine(double maxWidth) const;
  // The text alone at a maximum width: the longest line and the lines' height.
  QSizeF textSize(double maxWidth) const;
  Measure measureAt(double maxWidth) const;
  // The tail's size, for the two below.
  QSizeF tailSize() const;
  // measureAt with the tail's size already taken.
  Measure measureAt(double maxWidth, QSizeF tail) const;
  // Decides the size and the tail's place at a width, as heightForWidth does.
  Measure decideAt(int width, QSizeF tail) const;
  // Selects the text between two points of this view (their nearest
  // characters) and takes the focus, so that the copy key copies it.
  void selectBetween(QPointF from, QPointF to);
  void clearSelection();
  QString selectedText() const;
  // The character nearest to a point of this view.
  int positionAt(QPointF at) const;

  // The glyphs a paint draws, at this view's width (tests).
  QList<QGlyphRun> glyphRuns() const;
  // The emoji a paint draws as pictures, at this view's width (tests).
  QList<emoji_paint::Placed> pictures() const;

  // Times the text was shaped anew; a paint never shapes it.
  int layouts() const { return _layouts; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  QFont _scaled() const;
  struct Laid {
    double width = -1;
    QSizeF size;
    double last = 0;
    double longest = 0;
    int lines = 0;
  };
  // Sets text, font and options once per change; counts as one layout.
  void _prepare() const;
  // Breaks a layout's text into lines at a width.
  Laid _breakLines(QTextLayout& layout, double width) const;
  // A stretch of the text laid out alone at a width (length −1: to the end).
  Laid _probeSpan(int from, int length, double width) const;
  // The last line's width at the narrower measure.
  double _narrowLast(double narrow) const;
  // The same from the drawn lines' advances, from a drawn line on; none when
  // the text needs laying out again for it.
  std::optional<double> _rebreak(int first, double narrow) const;
  void _ensure(double width) const;
  void _placeTail();

  QWidget* _tail;
  QString _text;
  // The emoji drawn in the colour font, and the text as laid out (the
  // layout's positions are shown's).
  mutable emoji_font::Clusters _emoji;
  QFont _font;
  // _font at _scale, set with them.
  QFont _drawn;
  bool _drawnKnown = false;
  Qt::LayoutDirection _direction = Qt::LeftToRight;
  double _scale = 1;
  QColor _color = Qt::black;
  double _lineHeight = 1.3;
  // The text as drawn, at the last width asked for.
  mutable QTextLayout _layout;
  mutable Laid _laid;
  // The narrower measure, when the drawn lines do not already give it.
  mutable QTextLayout _probe;
  mutable Laid _probed;
  mutable bool _prepared = false;
  mutable double _lineBox = 0;
  mutable int _layouts = 0;
  mutable Measure _decided;
  // The selected characters, [from, to).
  int _selFrom = 0;
  int _selTo = 0;
  // The text drawn over the one colour under it, with what it was drawn from:
  // copied while that stays, as a row moves or repaints around it.
  struct Picture {
    PlainPicture kept;
    QColor color;
    int layouts = -1;
    double width = -1;
    int selFrom = 0;
    int selTo = 0;
  };
  std::unique_ptr<Picture> _picture;
};

}  // namespace lk
