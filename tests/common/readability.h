#pragma once
// The readability check every screenshot runs: text against what is painted
// behind it, and no dark fills in the light theme but those the theme names.

#include <QColor>
#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

class QWidget;

namespace lk::test {

inline constexpr double kMinTextContrast = 3.0;
// Fills are checked on widgets larger than this both ways.
inline constexpr int kFillCheckSide = 48;

struct Unreadable {
  QString what;    // "text" or "fill"
  QString widget;  // class and object name
  QString path;    // object names from the grabbed widget down
  QColor front;    // the text colour, or the fill
  QColor back;     // what lies behind the text, or the darkest surface of the theme
  double contrast = 0;
  QRect rect;  // in the grabbed widget
  QString describe() const;
};

// WCAG contrast ratio of two opaque colours, 1..21.
double contrastRatio(const QColor& a, const QColor& b);

// What in image (the grab of root) fails the check.
QList<Unreadable> findUnreadable(QWidget* root, const QImage& image);

}  // namespace lk::test
