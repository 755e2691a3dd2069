#pragma once
// Fixed decorations of a few screens: the app's logo, the folders page
// mark, the administrator's crown, the terms note and the about credit.

#include <QList>
#include <QString>
#include <QWidget>

class QLabel;

namespace lk {

class LogoMark : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kCorner = 0.23;
  explicit LogoMark(double size, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double _size;
};

// The 92 × 92 folder tile that grows in; the widget leaves room around the
// tile for its shadow.
class PageMark : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kTile = 92;
  static constexpr double kRadius = 26;
  static constexpr QRgb kColor = 0xFF5E5CE6;
  static constexpr double kShade = 0.1;
  static constexpr double kShadowOpacity = 0.38;
  static constexpr double kShadowDy = 12;
  static constexpr double kShadowBlur = 28;
  static constexpr double kIcon = 46;
  static constexpr int kShadowRoom = 40;

  explicit PageMark(QWidget* parent = nullptr);
  // The tile's gradient ends: the colour's HSL lightness raised and lowered by 0.1.
  static QColor lighter();
  static QColor darker();
  QWidget* tile() const { return _tile; }

 private:
  QWidget* _tile;
};

class AdminCrown : public QWidget {
  Q_OBJECT
 public:
  static constexpr QRgb kColor = 0xFFE5B93C;
  static constexpr int kGap = 5;
  explicit AdminCrown(double size = 15, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double _size;
};

class TermsNote : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kTextSize = 13;
  static constexpr double kLineHeight = 1.4;
  // The terms page; a build setting (LK_TERMS_URL).
  static QString termsUrl();

  explicit TermsNote(QWidget* parent = nullptr);
  QString text() const;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  QLabel* _label;
};

class AboutCredit : public QWidget {
  Q_OBJECT
 public:
  // Build settings (LK_RIGHTS_NOTICE, LK_DEVELOPER).
  static QString rightsNotice();
  static QString developer();

  explicit AboutCredit(const QString& version, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  QString _version;
  QList<QLabel*> _lines;
};

}  // namespace lk
