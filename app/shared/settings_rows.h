#pragma once
// The settings row kit that every settings-like page is built from: `Group`,
// a titled card of rows, `Row2`, one row, and `PrefSwitch`, a row bound to a
// truth-valued preference; and the index's page and link rows. They show what
// they were given; their colours follow the theme.

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "shared/settings_page.h"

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
// The index's page rows.
inline constexpr int kSectionInsetH = 10;
inline constexpr int kSectionInsetV = 8;
inline constexpr int kSectionMargin = 1;
inline constexpr int kSectionRadius = 12;
inline constexpr int kTile = 30;
inline constexpr int kTileRadius = 8;
inline constexpr int kTileGlyph = 19;
inline constexpr int kTileIcon = 18;
inline constexpr int kLogoutIcon = 22;
inline constexpr int kTileGap = 14;
inline constexpr double kSelectedTileAlpha = 0.22;
inline constexpr double kSelectedTextAlpha = 0.70;
// The index's link rows.
inline constexpr int kLinkIcon = 22;
inline constexpr int kLinkGap = 14;
inline constexpr int kLinkInsetH = 12;
inline constexpr int kLinkInsetV = 10;
inline constexpr int kLinkRadius = 10;

// The theme's secondary text colour: its variant colour for text on surfaces.
QColor secondaryText(const QWidget* context);
// The asset that draws a settings icon name (some names are drawn by another asset).
QString iconAsset(const QString& name);

inline constexpr int kCheck = 22;
// The mark of the chosen row: a check circle of that size in the accent
// colour, or, unchosen, an empty square as large, so titles stay aligned.
QWidget* checkMark(bool on, const QWidget* context, int size = kCheck);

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
  void showEvent(QShowEvent* event) override;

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
  void showEvent(QShowEvent* event) override;

 private:
  void _applyColors();

  QWidget* _card;
  QLabel* _titleLabel = nullptr;
  QLabel* _footnoteLabel = nullptr;
  QList<QWidget*> _rows;
};

class AppState;
class ToggleSwitch;

// A row with a switch bound to the truth-valued preference prefKey.
class PrefSwitch : public QWidget {
  Q_OBJECT
 public:
  PrefSwitch(AppState& app, QString prefKey, bool defaultValue, QString title,
             std::optional<QString> subtitle = std::nullopt, std::function<void(bool)> onChanged = {},
             QWidget* parent = nullptr);
  // The stored value, or the default while never stored.
  bool value() const;
  // Shows the stored value again.
  void refresh();
  Row2* row() const { return _row; }
  ToggleSwitch* toggle() const { return _switch; }
  const QString& prefKey() const { return _key; }

 private:
  QCoro::Task<> _store(bool value);

  AppState& _app;
  QString _key;
  bool _default;
  std::function<void(bool)> _onChanged;
  Row2* _row;
  ToggleSwitch* _switch;
};

// One page entry of the settings index.
struct SectionEntry {
  SettingsPage page;
  QString icon;  // an LkIcon asset
  QRgb color;    // the tile's colour
  QString title;
  QString glyph;  // a built-in symbol drawn instead of the icon; empty: none
  QList<QString> keywords;
};

struct SectionRowOptions {
  bool selected = false;
  bool danger = false;
  std::optional<QString> value;
  std::optional<QString> title;  // replaces the entry's title
  std::optional<QString> subtitle;
};

// A page entry of the index: a coloured icon tile, the title, the value and an arrow.
class SectionRow : public QWidget {
  Q_OBJECT
 public:
  SectionRow(SectionEntry entry, std::function<void()> onTap, SectionRowOptions options = {},
             QWidget* parent = nullptr);
  const SectionEntry& entry() const { return _entry; }
  QString title() const;
  const std::optional<QString>& subtitle() const { return _options.subtitle; }
  const std::optional<QString>& value() const { return _options.value; }
  bool selected() const { return _options.selected; }
  bool danger() const { return _options.danger; }
  bool hasArrow() const { return !_options.danger; }
  // The icon drawn in the tile (the log-out symbol for the danger row).
  QString shownIcon() const;
  void setSelected(bool on);
  void setValue(std::optional<QString> value);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  SectionEntry _entry;
  std::function<void()> _onTap;
  SectionRowOptions _options;
};

// An accent-coloured action link of the index.
class LinkRow : public QWidget {
  Q_OBJECT
 public:
  LinkRow(QString icon, QString title, std::function<void()> onTap, QString glyph = {},
          QWidget* parent = nullptr);
  const QString& title() const { return _title; }
  const QString& icon() const { return _icon; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString _icon;
  QString _title;
  std::function<void()> _onTap;
  QString _glyph;
};

}  // namespace lk
