#pragma once
// The controls shared by the sidebar's sections and a few pages of other
// folders: the section header, the header buttons, the search field, the
// person row and the row divider. Plain views; they show their fields.

#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

#include "core/models.h"

namespace lk {

class AppState;
class LkIcon;
class Timer;

namespace header {

inline constexpr int kTitleRow = 40;   // compact form: the title row
inline constexpr int kTitleSide = 76;  // compact form: room kept for the window buttons
inline constexpr int kActionRow = 44;  // compact form: the action row
inline constexpr int kActionAbove = 2;
inline constexpr int kActionBelow = 6;
inline constexpr int kInsetRow = 56;  // with a top inset: one row
inline constexpr int kInsetTitleSide = 112;
inline constexpr int kSide = 12;
inline constexpr int kTitleSize = 17;
inline constexpr int kTitleWeight = 700;
inline constexpr int kDiscSize = 44;
inline constexpr int kDiscGap = 8;
inline constexpr int kButton = 44;
inline constexpr double kButtonPressed = 0.93;
inline constexpr int kPillPadding = 16;
inline constexpr int kPillTextSize = 17;
inline constexpr int kSearchHeight = 40;
inline constexpr int kSearchRadius = 19;
inline constexpr int kSearchBelow = 8;
inline constexpr int kSearchIcon = 18;
inline constexpr int kSearchTextSize = 15;
inline constexpr double kFillDark = 0.09;
inline constexpr double kFillLight = 0.06;
inline constexpr QRgb kLineDark = 0xFF242426;
inline constexpr QRgb kLineLight = 0xFFE3E6EE;
inline constexpr double kLineThickness = 0.6;
inline constexpr int kPersonAvatar = 42;
inline constexpr int kPersonIndent = 70;

// The search field's fill: the on-surface colour at 9 % (dark) or 6 % (light) over the surface.
QColor headerFill(const QWidget* context);

}  // namespace header

// The header of a sidebar section: the title, and the disc its room shows (the
// now-playing disc) with the given controls at its sides. Compact (two rows)
// without a top inset.
class SideHeader : public QWidget {
  Q_OBJECT
 public:
  // The disc leads unless a leading control is given; then it stands before the
  // action, kDiscGap from the leading control. Any of the three may be null.
  SideHeader(const QString& title, QWidget* disc, QWidget* action = nullptr, QWidget* leading = nullptr,
             QWidget* parent = nullptr);

  void setTitle(const QString& title);
  QString title() const;
  QLabel* titleLabel() const { return _title; }
  QWidget* disc() const { return _disc; }
  QWidget* action() const { return _action; }
  QWidget* leading() const { return _leading; }
  // The view's top inset; 1 or more selects the one-row form.
  void setTopInset(double inset);
  bool compact() const { return _topInset < 1; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _place();

  QLabel* _title;
  QPointer<QWidget> _disc;
  QPointer<QWidget> _action;
  QPointer<QWidget> _leading;
  double _topInset = 0;
};

// A text button in a glass capsule 44 high.
class HeaderPill : public QWidget {
  Q_OBJECT
 public:
  HeaderPill(const QString& label, std::function<void()> onTap, bool accent = false,
             QWidget* parent = nullptr);
  QString label() const;
  bool accent() const { return _accent; }
  void setLabel(const QString& label);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void _colour();
  QLabel* _label;
  std::function<void()> _onTap;
  bool _accent;
};

// A 44-point round button: an accent disc when filled, else glass.
class HeaderCircle : public QWidget {
  Q_OBJECT
 public:
  HeaderCircle(LkIcon* icon, std::function<void()> onTap, std::optional<QString> tooltip = std::nullopt,
               bool filled = false, QWidget* parent = nullptr);
  bool filled() const { return _filled; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::function<void()> _onTap;
  bool _filled;
};

// The single-line search field of the contacts and chats sections, with a
// clear button while it holds text.
class SearchField : public QWidget {
  Q_OBJECT
 public:
  using Changed = std::function<void(const QString&)>;
  SearchField(const QString& hint, Changed onChanged, QWidget* parent = nullptr);

  QLineEdit* edit() const { return _edit; }
  QWidget* clearButton() const { return _clear; }
  QString text() const { return _edit->text(); }
  void focusField() { _edit->setFocus(Qt::ShortcutFocusReason); }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void _place();
  void _colour();
  QLineEdit* _edit;
  QWidget* _clear;
  Changed _onChanged;
};

// A plain-text label whose text colour comes from the theme: the colour
// function runs again whenever the style or the palette changes.
class TintedLabel : public QLabel {
  Q_OBJECT
 public:
  using Colour = std::function<QColor(const QWidget*)>;
  TintedLabel(const QString& text, Colour colour, QWidget* parent = nullptr);
  void setColour(Colour colour);
  // The colour the text is drawn in now.
  QColor colour() const;

 protected:
  bool event(QEvent* event) override;

 private:
  void _apply();
  Colour _colour;
  bool _applying = false;
  QPointer<QObject> _themes;
};

// A horizontal hairline that starts indent points from the left edge.
class RowLine : public QWidget {
  Q_OBJECT
 public:
  explicit RowLine(int indent = 0, QWidget* parent = nullptr);
  int indent() const { return _indent; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int _indent;
};

// Calls refresh once the last-seen text of user changes with time alone ("just
// now", then the time of day, then the date); none while online or without a user.
// tick is made on first use, a child of owner, and holds one call at a time.
void refreshLastSeen(Timer*& tick, QObject* owner, const User* user, std::function<void()> refresh);

// A person's row: avatar, name (with the admin crown), presence, trailing control.
class PersonTile : public QWidget {
  Q_OBJECT
 public:
  PersonTile(AppState& app, User user, std::function<void()> onTap = {},
             std::function<void(QPoint)> onHold = {}, QWidget* trailing = nullptr, QWidget* parent = nullptr);
  // The user shown: the directory's copy when it has one.
  User shown() const;
  QLabel* nameLabel() const { return _name; }
  QLabel* statusLabel() const { return _status; }

 private:
  void _refresh();
  AppState& _app;
  User _user;
  std::function<void()> _onTap;
  std::function<void(QPoint)> _onHold;
  QLabel* _name;
  QLabel* _status;
  QWidget* _crown;
  // Shows the last-seen text anew when time alone changes it.
  Timer* _seenTick = nullptr;
};

}  // namespace lk
