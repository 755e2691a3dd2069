/*
 * Builds the common parts of pages and sheets on Qt widgets, and converts names and pictures for
 * them. backBar combines three of the other functions: backKey makes the button, cornerBar wraps
 * the bar that holds it, and closeOnEscape routes Escape to the same click. pickIndex is a
 * coroutine that lays out a heading, a scrolling list of options and an optional note, then waits
 * for the sheet to close with the index of the tapped row. toPng runs pngOf on a worker thread, so
 * a large picture does not hold up the caller's thread.
 */
#include "kit/widgets.h"

#include <QApplication>
#include <QBuffer>
#include <QFontMetricsF>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>

#include <qcoro/qcorofuture.h>

#include "base/heif.h"
#include "base/i18n.h"
#include "base/workers.h"
#include "kit/glass.h"
#include "kit/icons.h"
#include "kit/navigator.h"
#include "kit/notices.h"
#include "kit/overlay.h"
#include "kit/sheet.h"
#include "kit/theme.h"

namespace lk::widgets {

namespace {

// Pictures above this many pixels are refused before decoding.
constexpr qint64 kMaxPixels = 128ll * 1024 * 1024 / 4;

constexpr int kPickPadH = 22;
constexpr int kPickTitleSize = 18;
constexpr int kPickTitleBelow = 8;
constexpr int kPickNoteSize = 13;
constexpr double kPickNoteLine = 1.35;
constexpr int kPickNoteAbove = 6;
constexpr int kPickBottom = 12;
constexpr char kFocusOnShow[] = "lkFocusOnShow";

// Red, green and blue go in as 0 to 255 but alpha as a fraction from 0 to 1, so opaque white
// becomes rgba(255,255,255,1).
QString css(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// A scroll area as tall as its content wants, so the sheet can size itself.
class FitScroll : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  // Asks for the full height of the content plus the frame at top and bottom, so a short list is
  // shown whole without a scroll bar.
  QSize sizeHint() const override {
    const QSize inner = widget() ? widget()->sizeHint() : QSize();
    return {inner.width(), inner.height() + 2 * frameWidth()};
  }
  // A zero minimum lets the layout squeeze the area below its content's height; the list then
  // scrolls instead of forcing the sheet to grow.
  QSize minimumSizeHint() const override { return {0, 0}; }
};

// Gives a page the focus once it shows, unless the focus lies inside it or on a layer.
class FocusOnShow : public QObject {
 public:
  // The page is parent as well as watched object, so the filter goes away with it and _page cannot
  // outlive its target.
  explicit FocusOnShow(QWidget* page) : QObject(page), _page(page) { page->installEventFilter(this); }

  // Takes the focus from a hidden widget, from another window or from elsewhere in the same
  // window. It leaves it alone inside the page, or on a modal layer of the page's own window,
  // where typing must stay with the layer.
  void take() {
    if (!_page->isVisible()) return;
    QWidget* focus = QApplication::focusWidget();
    if (focus && focus->isVisible()) {
      if (focus == _page || _page->isAncestorOf(focus)) return;
      if (focus->window() == _page->window() && ModalLayer::of(focus)) return;
    }
    _page->setFocus(Qt::OtherFocusReason);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    // Queued, so the focus is judged after the show event has been dealt with. With this as
    // context, the call is dropped if the page is destroyed first.
    if (watched == _page && e->type() == QEvent::Show)
      QMetaObject::invokeMethod(
          this, [this] { take(); }, Qt::QueuedConnection);
    return QObject::eventFilter(watched, e);
  }

 private:
  QWidget* _page;
};

}  // namespace

void closeOnEscape(QWidget* page, std::function<void()> close) {
  if (!page) return;
  auto* shortcut = new QShortcut(QKeySequence(Qt::Key_Escape), page);
  // The shortcut fires while the page or one of its descendants has the focus, which is why the
  // page also has to take the focus when it shows.
  shortcut->setContext(Qt::WidgetWithChildrenShortcut);
  QObject::connect(shortcut, &QShortcut::activated, page, std::move(close));
  // The property marks a page that already has its FocusOnShow, so a repeated call does not
  // install a second one.
  if (!page->property(kFocusOnShow).toBool()) {
    page->setProperty(kFocusOnShow, true);
    auto* focus = new FocusOnShow(page);
    // A page that is already visible gets no Show event now, so its first take is queued by hand.
    if (page->isVisible())
      QMetaObject::invokeMethod(
          focus, [focus] { focus->take(); }, Qt::QueuedConnection);
  }
}

void toast(QWidget* context, const QString& text) {
  if (auto* area = NoticeArea::of(context)) area->show(text, kToastTime);
}

QWidget* cornerBar(QWidget* bar) {
  auto* corner = new WindowCorner(bar, bar->parentWidget());
  corner->setObjectName(QStringLiteral("barCorner"));
  // Equal minimum and maximum heights are how a fixed height shows on a widget. The wrapper then
  // gets the same one, for example 44 for backBar; a bar of flexible height leaves the wrapper
  // flexible too.
  if (bar->minimumHeight() == bar->maximumHeight()) corner->setFixedHeight(bar->minimumHeight());
  return corner;
}

QPushButton* backKey(QWidget* bar) {
  auto* back = new QPushButton(bar);
  back->setObjectName(QStringLiteral("back"));
  back->setFlat(true);
  back->setCursor(Qt::PointingHandCursor);
  back->setFixedSize(kBackButton, kBackButton);
  back->setToolTip(i18n::tr(QStringLiteral("Back")));
  back->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
  back->setIconSize(QSize(kBackIcon, kBackIcon));
  return back;
}

QPushButton* backBar(QWidget* owner, QBoxLayout* outer) {
  auto* bar = new QWidget(owner);
  bar->setFixedHeight(kBackBar);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 0, 8, 0);
  QPushButton* back = backKey(bar);
  // The navigator is looked up at each click rather than here, so the bar can be built before the
  // page has been placed in one.
  QObject::connect(back, &QPushButton::clicked, owner, [owner] {
    if (Navigator* nav = Navigator::of(owner)) nav->pop();
  });
  row->addWidget(back);
  row->addStretch(1);
  outer->addWidget(cornerBar(bar));
  // Escape goes through click, so whatever else is connected to the button runs as well. A page
  // that hides or disables the button thereby switches Escape off.
  closeOnEscape(owner, [back] {
    if (back->isVisible() && back->isEnabled()) back->click();
  });
  return back;
}

ScrollColumn scrollColumn(QWidget* owner, QBoxLayout* outer, int stretch, int maxWidth, int padding,
                          int top) {
  auto* scroll = new QScrollArea(owner);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  auto* content = new QWidget(scroll);
  content->setAutoFillBackground(false);
  scroll->setWidget(content);
  outer->addWidget(scroll, stretch);

  auto* centre = new QHBoxLayout(content);
  centre->setContentsMargins(padding, top, padding, padding);
  auto* holder = new QWidget(content);
  holder->setMaximumWidth(maxWidth);
  // The stretches 1, 100 and 1 give the holder nearly the whole width until it reaches maxWidth;
  // the sides then share the rest. With no padding, 1000 pixels and a maxWidth of 600 leave about
  // 200 on either side.
  centre->addStretch(1);
  centre->addWidget(holder, 100);
  centre->addStretch(1);
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  return {holder, column};
}

void seeThroughScroll(QScrollArea* area) {
  area->viewport()->setAutoFillBackground(false);
  area->setStyleSheet(
      QStringLiteral("QScrollArea, #qt_scrollarea_viewport, #qt_scrollarea_viewport > QWidget { background: "
                     "transparent; }"));
  barsFollowTheme(area);
}

void barsFollowTheme(QScrollArea* area) {
  // Under a style sheet the bars keep the palette they were first polished
  // with: each theme change hands them the new one.
  if (auto* themes = ThemeController::process())
    QObject::connect(themes, &ThemeController::changed, area, [area] {
      // The area is the connection's context, so the update ends with it. An area for which no
      // controller is found keeps the palette it has.
      const ThemeController* of = ThemeController::of(area);
      if (!of) return;
      const QPalette palette = of->current().palette();
      for (QScrollBar* bar : {area->verticalScrollBar(), area->horizontalScrollBar()})
        bar->setPalette(palette);
    });
}

QColor dangerColor(const QWidget* context) {
  return QColor::fromRgba(ChatTheme::of(context).dark() ? kDangerDark : kDangerLight);
}

MenuRow* menuRow(QWidget* context, QVariant value, const QString& icon, const QString& text,
                 MenuRowOptions options) {
  auto* row = new MenuRow(std::move(value), icon, text, options.checked, options.danger, context);
  // A child that was never hidden explicitly would appear inside context when context is next
  // shown, before a menu takes the row.
  row->hide();
  return row;
}

SheetRow* sheetRow(QWidget* context, const QString& icon, const QString& text, std::function<void()> onTap,
                   SheetRowOptions options) {
  auto* row =
      new SheetRow(icon, text, std::move(onTap), options.danger, std::move(options.subtitle), context);
  row->hide();
  return row;
}

namespace detail {

// The arguments come by value because the coroutine suspends while the sheet is open and the
// caller's objects may be gone by then. The theme reference is read before that point and not
// after it.
QCoro::Task<std::optional<int>> pickIndex(QWidget* context, QList<QString> labels, QList<bool> current,
                                          QString title, std::optional<QString> note) {
  const Theme& theme = ChatTheme::of(context);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, kPickBottom);
  column->setSpacing(0);

  auto* heading = new QLabel(title, content);
  QFont hf = heading->font();
  hf.setPixelSize(kPickTitleSize);
  hf.setWeight(QFont::Bold);
  heading->setFont(hf);
  heading->setWordWrap(true);
  heading->setContentsMargins(kPickPadH, 0, kPickPadH, kPickTitleBelow);
  heading->setStyleSheet(QStringLiteral("color: %1;").arg(css(QColor::fromRgba(theme.scheme.onSurface))));
  column->addWidget(heading);

  auto* list = new QWidget;
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  for (int i = 0; i < labels.size(); ++i) {
    // value(i) gives false past the end of current, so a shorter list leaves the remaining rows
    // unmarked. The index travels back as the sheet's result.
    auto* row =
        new OptionRow(labels[i], current.value(i), [content, i] { sheet::close(content, QVariant(i)); });
    rows->addWidget(row);
  }
  auto* scroll = new FitScroll(content);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Called before setWidget, yet the list is covered too: the style rule selects the viewport's
  // children whenever they arrive.
  seeThroughScroll(scroll);
  scroll->setWidget(list);
  column->addWidget(scroll, 1);

  if (note) {
    auto* n = new QLabel(content);
    n->setWordWrap(true);
    n->setTextFormat(Qt::RichText);
    // Rich text is used for the line height, here 135%. The note is escaped first, so characters
    // such as < appear as written instead of being read as markup.
    n->setText(QStringLiteral("<div style=\"line-height:%1%\">%2</div>")
                   .arg(int(kPickNoteLine * 100))
                   .arg(note->toHtmlEscaped()));
    QFont nf = n->font();
    nf.setPixelSize(kPickNoteSize);
    n->setFont(nf);
    n->setContentsMargins(kPickPadH, kPickNoteAbove, kPickPadH, 0);
    n->setStyleSheet(QStringLiteral("color: %1;").arg(css(QColor::fromRgba(theme.scheme.onSurfaceVariant))));
    column->addWidget(n);
  }
  const auto chosen = co_await sheet::show(context, content);
  if (!chosen) co_return std::nullopt;
  co_return chosen->toInt();
}

}  // namespace detail

Route macRoute(std::function<QWidget*()> builder, bool fullscreenDialog) {
  return Route{std::move(builder), fullscreenDialog};
}

// Takes the first character of the first and of the last word: "north west bay" gives "NB",
// "north" gives "N", and a blank name gives "?".
QString initials(const QString& name) {
  // With Unicode properties on, \s also splits at blanks outside ASCII, such as the no-break
  // space.
  static const QRegularExpression blanks(QStringLiteral("\\s+"),
                                         QRegularExpression::UseUnicodePropertiesOption);
  const QStringList words = name.trimmed().split(blanks, Qt::SkipEmptyParts);
  if (words.isEmpty()) return QStringLiteral("?");
  auto first = [](const QString& word) {
    // A visible character may span several code units, like a letter with a combining accent or an
    // emoji; cutting after one unit would break it.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, word);
    const qsizetype end = finder.toNextBoundary();
    return end > 0 ? word.left(end) : word;
  };
  QString out = first(words.first());
  if (words.size() > 1) out += first(words.last());
  return out.toUpper();
}

std::optional<QByteArray> pngOf(const QByteArray& bytes) {
  if (bytes.isEmpty()) return std::nullopt;
  QImage img;
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  if (reader.canRead()) {
    const QSize size = reader.size();
    // The smaller size is set before reading, so the result never exceeds the limit: 4000 x 3000
    // becomes 1600 x 1200. The height is kept at 1 or more, since 20000 x 5 would otherwise round
    // to 0.
    if (size.isValid() && size.width() > kPngMaxWidth) {
      reader.setScaledSize(QSize(
          kPngMaxWidth, std::max(1, int(std::lround(double(size.height()) * kPngMaxWidth / size.width())))));
    }
    img = reader.read();
  } else {
    // Reached when no Qt reader recognises the bytes. This decoder takes a pixel limit but no
    // target width, so the picture is scaled afterwards.
    img = heif::read(bytes, true, kMaxPixels).image;
    if (!img.isNull() && img.width() > kPngMaxWidth) {
      img = img.scaledToWidth(kPngMaxWidth, Qt::SmoothTransformation);
    }
  }
  if (img.isNull()) return std::nullopt;
  QByteArray out;
  QBuffer sink(&out);
  sink.open(QIODevice::WriteOnly);
  if (!img.save(&sink, "PNG")) return std::nullopt;
  return out;
}

// The lambda holds its own copy of bytes, which shares the data, so the worker does not depend on
// the caller's array.
QCoro::Task<std::optional<QByteArray>> toPng(QByteArray bytes) {
  // A named future: g++ 12 destroys a lambda temporary inside co_await twice.
  auto converting = QtConcurrent::run(workers(), [bytes] { return pngOf(bytes); });
  co_return co_await converting;
}

bool isAppleOnlyImage(const QString& fileName) {
  const QString lower = fileName.toLower();
  return lower.endsWith(QLatin1String(".heic")) || lower.endsWith(QLatin1String(".heif"));
}

}  // namespace lk::widgets
