/*
 * Builds the modal card for one sticker and reports the user's choice as the string handed to
 * close. The constructor stacks the emoji, the large picture and the action rows in one panel and
 * puts a transform effect on it. place() centres that panel and drives the effect from the layer's
 * progress. Neither the picture nor the rows change the sticker or the lists themselves; that is
 * left to whoever opened the layer and reads its answer.
 */
#include "stickers/sticker_preview.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

#include "base/i18n.h"
#include "kit/emoji_font.h"
#include "kit/hold.h"
#include "kit/icons.h"
#include "kit/motion_views.h"
#include "kit/rows.h"
#include "kit/theme.h"
#include "stickers/sticker_tab.h"

namespace lk {

namespace {

constexpr int kPreviewMs = 200;
constexpr double kPreviewFrom = 0.86;
constexpr double kPreviewShare = 0.62;
constexpr int kPreviewMin = 160;
constexpr int kPreviewMax = 320;
constexpr int kPreviewEmoji = 40;
constexpr int kActionWidth = 260;
constexpr int kActionHeight = 46;

// Multiplies the colour's own alpha instead of replacing it: a colour at 0.5 asked for 0.10 ends
// at 0.05.
QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(float(c.alphaF() * alpha));
  return c;
}

QColor textColor(const QWidget* w) {
  return w->palette().color(QPalette::Text);
}

// One action of the preview card.
class ActionRow : public PressRow {
 public:
  ActionRow(QString icon, QString text, std::optional<QColor> color, std::function<void()> onTap,
            QWidget* parent)
      : PressRow(parent),
        _icon(std::move(icon)),
        _text(std::move(text)),
        _color(color),
        _onTap(std::move(onTap)) {
    setFixedHeight(kActionHeight);
    setCursor(Qt::PointingHandCursor);
    setObjectName(QStringLiteral("previewAction"));
  }
  const QString& text() const { return _text; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The pressed tint wins when the row is both hovered and pressed.
    if (_hover || _pressed) p.fillRect(rect(), withAlpha(textColor(this), _pressed ? 0.10 : 0.05));
    const QColor c = _color.value_or(textColor(this));
    icons::paint(p, QRectF(14, 0, 22, height()), _icon, 20, c);
    QFont f = font();
    f.setPixelSize(15);
    p.setFont(f);
    p.setPen(c);
    p.drawText(rect().adjusted(48, 0, -12, 0), Qt::AlignVCenter | Qt::AlignLeft, _text);
  }
  void tap() override {
    if (_onTap) _onTap();
  }

 private:
  QString _icon;
  QString _text;
  std::optional<QColor> _color;
  std::function<void()> _onTap;
};

class ActionCard : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    const ThemeComponents& k = ChatTheme::of(this).components;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 14, 14);
    p.fillPath(path, k.menuColor);
    p.setPen(QPen(k.divider, 1));
    // The dividers follow the rows' real positions, and the row at 0 gets none. Three rows of 46
    // pixels start at 0, 46 and 92, so lines are drawn at 45.5 and 91.5.
    const QList<QWidget*> rows = findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* row : rows) {
      if (row->y() > 0) p.drawLine(QPointF(0, row->y() - 0.5), QPointF(width(), row->y() - 0.5));
    }
  }
  // An event that is not accepted goes on to the parent widget. Taking both keeps a click on the
  // card itself from reaching the modal layer behind it.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
};

}  // namespace

StickerPreview::StickerPreview(QWidget* context, AppState& app, const StickerItem& item, bool favourite,
                               bool fromRecent)
    : ModalLayer(context, Options{QColor::fromRgba(0x8A000000), true, motionTime(context, kPreviewMs)}) {
  setAccessibleName(i18n::tr(QStringLiteral("Close")));
  auto* panel = new QWidget(this);
  auto* column = new QVBoxLayout(panel);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  const QWidget* window = context->window();
  // A share of the window's shorter side, held between 160 and 320: a side of 300 gives 186, 200
  // gives 124 and is raised to 160, 700 gives 434 and is cut to 320.
  const int side =
      std::clamp(int(kPreviewShare * std::min(window->width(), window->height())), kPreviewMin, kPreviewMax);
  if (item.sticker && !item.sticker->emoji.isEmpty()) {
    auto* emoji = new QLabel(item.sticker->emoji, panel);
    emoji->setObjectName(QStringLiteral("previewEmoji"));
    emoji->setTextFormat(Qt::PlainText);
    QFont f = emoji_font::colourFont(emoji->font());
    f.setPixelSize(kPreviewEmoji);
    emoji->setFont(f);
    emoji->setAlignment(Qt::AlignCenter);
    emoji->setMaximumWidth(side);
    column->addWidget(emoji, 0, Qt::AlignHCenter);
  }
  auto* picture = new StickerImage(app, item, std::nullopt);
  picture->setFixedSize(side, side);
  // A tap on the picture gives the same answer as the first action row.
  auto* hold = new Hold(
      nullptr, [this] { close(QStringLiteral("send")); }, nullptr, picture, panel);
  hold->setFixedSize(side, side);
  column->addWidget(hold, 0, Qt::AlignHCenter);

  auto* card = new ActionCard(panel);
  card->setFixedWidth(kActionWidth);
  auto* rows = new QVBoxLayout(card);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  // The lambda captures by reference and is for use within the constructor. The row's callback
  // outlives it, so that one holds its own copy of the answer.
  auto add = [&](const char* icon, const QString& text, std::optional<QColor> color, const QString& answer) {
    auto* row = new ActionRow(
        QString::fromLatin1(icon), text, color, [this, answer] { close(answer); }, card);
    rows->addWidget(row);
    _actions.append(row);
  };
  add("send", i18n::tr(QStringLiteral("Send sticker")), std::nullopt, QStringLiteral("send"));
  // Both branches answer "fav"; the answer does not say whether the sticker is to be added or
  // removed, so the receiver has to know the present state.
  if (favourite) {
    add("bookmark_remove", i18n::tr(QStringLiteral("Remove from favourites")), std::nullopt,
        QStringLiteral("fav"));
  } else {
    add("bookmark_add", i18n::tr(QStringLiteral("Add to favourites")), std::nullopt, QStringLiteral("fav"));
  }
  if (fromRecent) {
    add("delete", i18n::tr(QStringLiteral("Remove from recent")), QColor::fromRgba(StickerTab::kDanger),
        QStringLiteral("recent"));
  }
  // Has to follow the add calls, as the height is counted from the rows made: two rows give 92
  // pixels, three give 138.
  card->setFixedHeight(int(_actions.size()) * kActionHeight);
  column->addWidget(card, 0, Qt::AlignHCenter);
  // The panel takes ownership of the effect and _effect is a borrowed pointer. It is set before
  // setPanel because place() uses it unchecked once there is a panel.
  _effect = new TransformEffect(panel);
  panel->setGraphicsEffect(_effect);
  setPanel(panel);
}

QStringList StickerPreview::actionTexts() const {
  QStringList out;
  // The cast holds because the constructor's add appends nothing but ActionRow objects.
  for (QWidget* w : _actions)
    out << static_cast<ActionRow*>(w)->text();
  return out;
}

void StickerPreview::place() {
  if (!panel()) return;
  const QSize s = panel()->sizeHint();
  panel()->setGeometry((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height());
  const double t = progress();
  // The scale runs from 0.86 at an eased value of 0 through 0.93 at 0.5 to 1 at 1; an eased value
  // above 1 makes the card briefly larger than its final size. The opacity follows the plain
  // progress instead, so it stays within the progress range.
  _effect->setScale(kPreviewFrom + (1 - kPreviewFrom) * motion::easeOutBack(t));
  _effect->setOpacity(t);
}

}  // namespace lk
