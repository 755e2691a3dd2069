#pragma once
// The rows of popup menus and bottom sheets.

#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

namespace lk {

// A row that shows hover and press; a left press released inside it is a tap.
class PressRow : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  virtual void tap() = 0;

  bool _hover = false;
  bool _pressed = false;
};

// One entry of a popup menu; choosing it answers its value.
class MenuRow : public PressRow {
  Q_OBJECT
 public:
  static constexpr int kHeight = 40;
  static constexpr int kPadH = 14;
  static constexpr int kIconBox = 20;
  static constexpr int kIconSize = 18;
  static constexpr int kGap = 12;
  static constexpr int kTextSize = 15;
  static constexpr int kCheckSize = 18;

  MenuRow(QVariant value, QString icon, QString text, bool checked, bool danger, QWidget* parent = nullptr);

  const QVariant& value() const { return _value; }
  const QString& text() const { return _text; }
  bool checked() const { return _checked; }
  bool danger() const { return _danger; }
  QSize sizeHint() const override;

 Q_SIGNALS:
  void chosen(const QVariant& value);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void tap() override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  QVariant _value;
  QString _icon;
  QString _text;
  bool _checked;
  bool _danger;
  bool _keyFocus = false;
};

// A hairline between the entries of a popup menu, as high as given; never chosen.
class MenuDivider : public MenuRow {
  Q_OBJECT
 public:
  explicit MenuDivider(int height, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {0, _height}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void tap() override {}
  void enterEvent(QEnterEvent*) override {}
  void keyPressEvent(QKeyEvent*) override {}

 private:
  int _height;
};

// One tappable row of a bottom sheet. A tap runs the handler; it does not
// close the sheet by itself.
class SheetRow : public PressRow {
  Q_OBJECT
 public:
  static constexpr int kPadH = 22;
  static constexpr int kPadV = 13;
  static constexpr int kIconBox = 24;
  static constexpr int kIconSize = 21;
  static constexpr int kGap = 16;
  static constexpr int kTextSize = 16;
  static constexpr int kSubtitleSize = 13;
  static constexpr int kSubtitleGap = 2;

  SheetRow(QString icon, QString text, std::function<void()> onTap, bool danger,
           std::optional<QString> subtitle, QWidget* parent = nullptr);

  const QString& text() const { return _text; }
  const std::optional<QString>& subtitle() const { return _subtitle; }
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return false; }

 Q_SIGNALS:
  void tapped();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void tap() override;

 private:
  QString _icon;
  QString _text;
  std::function<void()> _onTap;
  bool _danger;
  std::optional<QString> _subtitle;
};

// One row of the single-choice option sheet; the current value is checked.
class OptionRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kPadH = 22;
  static constexpr int kPadV = 14;
  static constexpr int kLabelSize = 16;
  static constexpr int kCheckSize = 20;
  static constexpr int kCheckGap = 12;

  OptionRow(QString label, bool current, std::function<void()> onTap, QWidget* parent = nullptr);
  const QString& label() const { return _label; }
  bool current() const { return _current; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QFont labelFont() const;
  QString _label;
  bool _current;
  std::function<void()> _onTap;
  bool _hover = false;
};

}  // namespace lk
