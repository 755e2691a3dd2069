#pragma once
// The kit's shared free functions: the notice channel, the colour of
// destructive actions, menu and sheet rows, the option sheet, the page
// route, initials and the conversion of Apple-only pictures. The shared
// views live beside them (avatar, file_image, marks, hold, icons).

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QString>
#include <QVariant>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <qcoro/qcorotask.h>

#include "kit/navigator.h"
#include "kit/rows.h"

class QBoxLayout;
class QVBoxLayout;
class QWidget;

class QPushButton;
class QScrollArea;

namespace lk {

// The screens' content starts this far below the top: the shell's title bar lies over it.
inline constexpr int kTitleInset = 40;

}  // namespace lk

namespace lk::widgets {

inline constexpr QRgb kDangerDark = 0xFF'FF5A4F;
inline constexpr QRgb kDangerLight = 0xFF'D92D20;
inline constexpr auto kToastTime = std::chrono::milliseconds(2000);
inline constexpr int kPngMaxWidth = 1600;

// Shows the text as the window's notice for 2 s, dismissing the one showing.
void toast(QWidget* context, const QString& text);

QColor dangerColor(const QWidget* context);

// A frameless, transparent scroll area added to outer with the stretch; its
// content centres a column at most maxWidth wide, padding from the sides and
// bottom and top from the top.
struct ScrollColumn {
  QWidget* holder;
  QVBoxLayout* column;
};
ScrollColumn scrollColumn(QWidget* owner, QBoxLayout* outer, int stretch, int maxWidth, int padding, int top);

// Leaves the area, its viewport and the viewport's content without a
// background of their own; its scroll bars stay the style's (a style sheet
// rule that reaches a bar draws it as a box).
void seeThroughScroll(QScrollArea* area);
// The area's scroll bars take each new theme's palette, which a style sheet on
// the area keeps them from following by themselves.
void barsFollowTheme(QScrollArea* area);

// The top bar of a pushed page, added to outer: a flat back control alone, on
// no background, that pops the navigator, clear of the window's own buttons
// while the bar starts at the window's left edge; Escape on the page clicks it.
// Answers the control; its icon is the page's to tint.
inline constexpr int kBackBar = 44;
inline constexpr int kBackButton = 36;
inline constexpr int kBackIcon = 22;
QPushButton* backBar(QWidget* owner, QBoxLayout* outer);
// The flat back control itself, named "back", for a bar of the page's own;
// its icon and its tap are the page's.
QPushButton* backKey(QWidget* bar);

// Wraps a page's top bar (of a fixed height) so that its keys keep clear of
// the window's own buttons while it starts at the window's left edge;
// answers the wrapper, to add where the bar would go.
QWidget* cornerBar(QWidget* bar);

// Escape pressed while the focus is on page or inside it runs close. Once the
// page shows, it takes the focus unless the focus already lies inside it or
// on a layer over the window (a sheet, a menu).
void closeOnEscape(QWidget* page, std::function<void()> close);

struct MenuRowOptions {
  bool checked = false;
  bool danger = false;
};
// A popup-menu entry answering value; owned by context until a menu takes it.
MenuRow* menuRow(QWidget* context, QVariant value, const QString& icon, const QString& text,
                 MenuRowOptions options = {});

struct SheetRowOptions {
  bool danger = false;
  std::optional<QString> subtitle;
};
SheetRow* sheetRow(QWidget* context, const QString& icon, const QString& text, std::function<void()> onTap,
                   SheetRowOptions options = {});

namespace detail {
// The option sheet over labels; current marks the rows that hold the current value.
QCoro::Task<std::optional<int>> pickIndex(QWidget* context, QList<QString> labels, QList<bool> current,
                                          QString title, std::optional<QString> note);
}  // namespace detail

// A bottom sheet of options with the current one checked; answers the chosen
// value, or nothing when the sheet is dismissed.
template <typename T>
QCoro::Task<std::optional<T>> pickOption(QWidget* context, T current, QList<std::pair<T, QString>> options,
                                         QString title, std::optional<QString> note = std::nullopt) {
  QList<QString> labels;
  QList<bool> marks;
  for (const auto& [value, label] : options) {
    labels.append(label);
    marks.append(value == current);
  }
  const auto index = co_await detail::pickIndex(context, labels, marks, title, note);
  if (!index || *index < 0 || *index >= options.size()) co_return std::nullopt;
  co_return options[*index].first;
}

// The route every page is pushed with; the page keeps its state while covered.
Route macRoute(std::function<QWidget*()> builder, bool fullscreenDialog = false);

// At most two upper-case user-perceived characters of a name, or "?".
QString initials(const QString& name);

// PNG bytes of the picture's first frame, at most 1600 wide; nothing on failure.
QCoro::Task<std::optional<QByteArray>> toPng(QByteArray bytes);
// Decodes the first frame the same way, synchronously (HEIC/HEIF included).
std::optional<QByteArray> pngOf(const QByteArray& bytes);
// Whether the name ends in ".heic" or ".heif", in any letter case.
bool isAppleOnlyImage(const QString& fileName);

}  // namespace lk::widgets
