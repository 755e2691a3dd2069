#pragma once
// The settings row kit that every settings-like page is built from: `Group`,
// a titled card of rows, and `Row2`, one row. Both are stateless views of
// what they were given; their colours follow the theme.

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;

namespace lk {

namespace settings_rows {

inline constexpr int kGroupMargin = 16;
inline constexpr int kTitleSize = 12;
inline constexpr int kTitleWeight = 600;
inline constexpr double kTitleSpacing = 0.5;
inline constexpr int kTitleGap = 8;
inline constexpr int kFootnoteSize = 13;
inline constexpr int kFootnoteGap = 8;
inline constexpr int kCardRadius = 14;
inline constexpr int kDividerIndent = 14;
inline constexpr int kRowMinHeight = 46;
inline constexpr int kRowInsetH = 14;
inline constexpr int kRowInsetV = 8;
inline constexpr int kLeadingGap = 12;
inline constexpr int kRowTitleSize = 15;
inline constexpr int kRowSubtitleSize = 13;
inline constexpr int kValueMaxWidth = 280;
inline constexpr int kValueGap = 8;
inline constexpr int kChevronSize = 13;
inline constexpr int kChevronGap = 6;

// The theme's secondary text colour: its variant colour for text on surfaces.
QColor secondaryText(const QWidget* context);

}  // namespace settings_rows

struct Row2Options {
  std::optional<QString> subtitle;
  std::optional<QString> value;
  QWidget* trailing = nullptr;  // the row takes it
  QWidget* leading = nullptr;   // the row takes it
  std::function<void()> onTap;  // none: the row does not react to taps
  std::optional<QColor> color;  // the title's colour; none: the default text colour
  bool chevron = false;
};

// One settings row: leading view, title over subtitle, value, trailing view, chevron.
class Row2 : public QWidget {
  Q_OBJECT
 public:
  explicit Row2(QString title, Row2Options options = {}, QWidget* parent = nullptr);

  const QString& title() const { return _title; }
  const std::optional<QString>& subtitle() const { return _options.subtitle; }
  const std::optional<QString>& value() const { return _options.value; }
  bool tappable() const { return bool(_options.onTap); }
  bool chevron() const { return _options.chevron; }
  QWidget* leading() const { return _options.leading; }
  QWidget* trailing() const { return _options.trailing; }
  QLabel* titleLabel() const { return _titleLabel; }
  QLabel* subtitleLabel() const { return _subtitleLabel; }
  // The value as drawn, cut with an ellipsis.
  QString shownValue() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 Q_SIGNALS:
  void tapped();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _applyColors();

  QString _title;
  Row2Options _options;
  QLabel* _titleLabel;
  QLabel* _subtitleLabel = nullptr;
  QWidget* _valueView = nullptr;
  QWidget* _chevronView = nullptr;
  bool _hover = false;
  bool _pressed = false;
};

// A settings card: the title above it in upper case, the rows inside it with
// dividers between them, the footnote below it.
class Group : public QWidget {
  Q_OBJECT
 public:
  Group(std::optional<QString> title, std::optional<QString> footnote, QList<QWidget*> children,
        QWidget* parent = nullptr);
  // Only the rows.
  explicit Group(QList<QWidget*> children, QWidget* parent = nullptr);

  QWidget* card() const { return _card; }
  QLabel* titleLabel() const { return _titleLabel; }
  QLabel* footnoteLabel() const { return _footnoteLabel; }
  const QList<QWidget*>& rows() const { return _rows; }
  // The 1-point dividers between the rows, in order.
  QList<QWidget*> dividers() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void _applyColors();

  QWidget* _card;
  QLabel* _titleLabel = nullptr;
  QLabel* _footnoteLabel = nullptr;
  QList<QWidget*> _rows;
};

}  // namespace lk
