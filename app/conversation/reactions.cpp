/*
 * Draws a message's reactions as a strip of chips and offers a fixed row of quick emoji, and sends
 * what is tapped. A chip calls sendQuick straight away. A cell of the quick row goes through
 * choose(), which emits a prefixed string that handleMenuResult later recognises and strips. The
 * width arithmetic in _count feeds both the strip's size and the space reserved inside a chip, so
 * the two have to change together.
 */
#include "conversation/reactions.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <cmath>

#include "base/haptics.h"
#include "base/platform.h"
#include "core/api.h"
#include "core/state.h"
#include "kit/kept_picture.h"
#include "kit/motion_views.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "shared/chat_text.h"

namespace lk {

namespace {

// 26 is the 22 px emoji with 2 px of chip padding on both sides. kCountPad has the value of the
// layout gap before the count, so changing kEmojiSize, kChipPad or kCountGap means changing these
// too.
constexpr double kChipBase = 26;
constexpr double kChipEnd = 4;
constexpr double kDigit = 8;
constexpr double kCountPad = 3;
constexpr double kPressedScale = 0.8;
constexpr double kPhaseStep = 0.37;
constexpr double kPhaseById = 0.13;
constexpr QRgb kEmojiShadow = 0x61000000;  // black at 38 %
constexpr int kRowSide = 6;
constexpr int kRowTopBottom = 2;
constexpr int kCellPadH = 3;
constexpr int kCellPadV = 7;

// One reaction: its emoji and, from 2, its count; a tap reacts with it.
class ReactionChip : public QWidget {
 public:
  ReactionChip(AppState& app, const Message& message, const Reaction& r, double phase, QWidget* parent)
      : QWidget(parent), _app(app), _message(message), _reaction(r) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(Reactions::kChipPad, 0, Reactions::kChipPad, 0);
    row->setSpacing(Reactions::kCountGap);
    auto* emoji = new LiveEmoji(r.emoji, Reactions::kEmojiSize, phase,
                                {TextShadow{QColor::fromRgba(kEmojiShadow), QPointF(0, 1), 4}}, this);
    row->addWidget(emoji);
    // This child paints nothing itself. It reserves room in the layout, and paintEvent draws the
    // number at its geometry. A count of 1 leaves _count null and the chip shows the emoji alone.
    if (r.count >= 2) {
      _count = new QWidget(this);
      _count->setFixedSize(int(Reactions::_count(r)), Reactions::kHeight);
      row->addWidget(_count);
    }
    setFixedHeight(Reactions::kHeight);
    setToolTip(r.emoji);
  }
  QString emoji() const { return _reaction.emoji; }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->pos()))
      reactions::sendQuick(_app, _message, _reaction.emoji);
  }
  // An ignored press would travel on to the parent and take the release with it. Accepting it
  // keeps the whole click on the chip.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void paintEvent(QPaintEvent*) override {
    if (!_count) return;
    const Theme& t = ChatTheme::of(this);
    QFont f = font();
    f.setPixelSize(Reactions::kCountSize);
    f.setWeight(QFont::Bold);
    const double dpr = devicePixelRatioF();
    // The number is not part of the look because _reaction is set once, in the constructor. If it
    // ever became changeable, it would have to join Look, or an old count would stay on screen.
    const Look look{size(),
                    dpr,
                    f,
                    _reaction.mine ? t.scheme.primary : t.scheme.onSurface,
                    t.scheme.surface,
                    _count->geometry()};
    // The count with its halos is laid out 33 times a drawing: drawn once per look.
    QPainter p(this);
    _picture.paint(p, *this, look, [&](QPainter& pp) { drawCount(pp, look); });
  }

 private:
  struct Look {
    QSize size;
    double dpr = 0;
    QFont font;
    QRgb ink = 0, halo = 0;
    QRect count;
    bool operator==(const Look&) const = default;
  };
  void drawCount(QPainter& p, const Look& look) const {
    p.setRenderHint(QPainter::Antialiasing);
    p.setFont(look.font);
    // The box starts 2 px left of the count and every drawText shifts it right by 2, so the final
    // number begins exactly at the count's left edge while the halo copies have room around it.
    const QRect box = look.count.adjusted(-2, 0, 6, 0);
    const QString text = QString::number(_reaction.count);
    // Two soft halos in the surface colour keep the number legible over the bubble.
    for (int ring : {2, 1}) {
      QColor c = QColor::fromRgba(look.halo);
      c.setAlphaF(ring == 2 ? 0.35 : 0.7);
      p.setPen(c);
      // Ring 2 draws a 5 × 5 grid without its centre, 24 copies, and ring 1 draws 8. With the
      // number itself on top that makes 33.
      for (int dx = -ring; dx <= ring; ++dx)
        for (int dy = -ring; dy <= ring; ++dy)
          if (dx || dy) p.drawText(box.translated(dx + 2, dy), Qt::AlignLeft | Qt::AlignVCenter, text);
    }
    p.setPen(QColor::fromRgba(look.ink));
    p.drawText(box.translated(2, 0), Qt::AlignLeft | Qt::AlignVCenter, text);
  }

  AppState& _app;
  Message _message;
  Reaction _reaction;
  QWidget* _count = nullptr;
  KeptPicture<Look> _picture;
};

}  // namespace

Reactions::Reactions(AppState& app, Message message, QWidget* parent)
    : QWidget(parent), _app(app), _message(std::move(message)) {
  setObjectName(QStringLiteral("reactions"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (qsizetype i = 0; i < _message.reactions.size(); ++i) {
    // Neighbouring chips and neighbouring messages start their emoji at different points. Chip 2
    // of message 10 gets 0.74 + 1.3 = 2.04.
    const double phase = double(i) * kPhaseStep + double(_message.id) * kPhaseById;
    auto* chip = new ReactionChip(_app, _message, _message.reactions[i], phase, nullptr);
    auto* press = new Pressable(chip, kPressedScale, this);
    row->addWidget(press);
    _chips.append(chip);
  }
  setFixedHeight(kHeight);
}

// Three 👍 including mine and one 🔥 give "👍:3m,🔥:1". A change of count, order or own reaction
// therefore changes the key.
QString Reactions::keyOf(const Message& message) {
  QStringList parts;
  for (const Reaction& r : message.reactions)
    parts.append(r.emoji + QLatin1Char(':') + QString::number(r.count) +
                 (r.mine ? QLatin1String("m") : QLatin1String("")));
  return parts.join(QLatin1Char(','));
}

// A count of 12 takes 2 × 8 + 3 = 19 px, and a count of 1 takes none because it is not shown.
double Reactions::_count(const Reaction& reaction) {
  if (reaction.count < 2) return 0;
  return double(QString::number(reaction.count).size()) * kDigit + kCountPad;
}

// Counts of 1 and 12 give (26 + 0 + 4) + (26 + 19 + 4) = 79.
double Reactions::widthOf(const Message& message) {
  double w = 0;
  for (const Reaction& r : message.reactions)
    w += kChipBase + _count(r) + kChipEnd;
  return w;
}

// The larger of the estimate and the layout's own need wins, so a chip wider than the arithmetic
// expects is not squeezed.
QSize Reactions::sizeHint() const {
  return {std::max(int(widthOf(_message)), layout()->sizeHint().width()), kHeight};
}

const QStringList& ReactionRow::emoji() {
  static const QStringList list{QStringLiteral("👍"), QStringLiteral("❤\uFE0F"), QStringLiteral("😂"),
                                QStringLiteral("😮"), QStringLiteral("😢"),       QStringLiteral("🔥"),
                                QStringLiteral("🙏"), QStringLiteral("👏")};
  return list;
}

namespace {

// One quick reaction: a rounded tap area around a moving emoji.
class QuickCell : public QWidget {
 public:
  QuickCell(const QString& e, double phase, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), _onTap(std::move(onTap)) {
    auto* box = new QHBoxLayout(this);
    box->setContentsMargins(kCellPadH, kCellPadV, kCellPadH, kCellPadV);
    box->addWidget(new LiveEmoji(e, ReactionRow::kEmojiSize, phase, {}, this));
    setCursor(Qt::PointingHandCursor);
    setToolTip(e);
  }

 protected:
  // The hover fill depends on underMouse(), so both entering and leaving need a repaint.
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->pos()) && _onTap) _onTap();
  }
  void paintEvent(QPaintEvent*) override {
    if (!underMouse()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = palette().color(QPalette::WindowText);
    c.setAlphaF(0.08);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(rect(), 20, 20);
  }

 private:
  std::function<void()> _onTap;
};

}  // namespace

ReactionRow::ReactionRow(QWidget* parent) : MenuRow(QVariant(), QString(), QString(), false, false, parent) {
  setObjectName(QStringLiteral("reaction-row"));
  const QStringList& list = emoji();
  for (int i = 0; i < list.size(); ++i)
    _cells.append(new QuickCell(
        list[i], double(i) / 8, [this, i] { choose(i); }, this));
}

// The index refers to the same list the constructor built the cells from, so cell 3 and index 3
// mean the same emoji. An index outside the list is ignored.
void ReactionRow::choose(int index) {
  if (index < 0 || index >= emoji().size()) return;
  Q_EMIT chosen(QVariant(QString::fromLatin1(reactions::kPrefix) + emoji()[index]));
}

QSize ReactionRow::sizeHint() const {
  int w = kRowSide * 2;
  int h = 0;
  for (QWidget* c : _cells) {
    w += c->sizeHint().width();
    h = std::max(h, c->sizeHint().height());
  }
  return {w, h + kRowTopBottom * 2};
}

void ReactionRow::resizeEvent(QResizeEvent*) {
  // Equal space between the cells, 6 px at the sides.
  int sum = 0;
  for (QWidget* c : _cells)
    sum += c->sizeHint().width();
  const int n = int(_cells.size());
  // Eight cells of 27 px in a 340 px row leave 340 − 12 − 216 = 112, or 16 px for each of the 7
  // gaps. A row that is too narrow gets no gaps, and a single cell avoids the division by zero.
  const double space = n > 1 ? std::max(0.0, double(width() - kRowSide * 2 - sum) / (n - 1)) : 0;
  // Kept as a double so that the rounding of one gap does not add up across the row.
  double x = kRowSide;
  for (QWidget* c : _cells) {
    const QSize s = c->sizeHint();
    c->setGeometry(int(x), kRowTopBottom, s.width(), s.height());
    x += s.width() + space;
  }
}

// Left empty to replace the base row's painting: the cells draw themselves.
void ReactionRow::paintEvent(QPaintEvent*) {}

namespace reactions {

void sendQuick(AppState& app, const Message& message, const QString& emoji) {
  detached(Haptics::play(Feel::reaction));
  detached(app.react(message, emoji));
}

bool handleMenuResult(AppState& app, QWidget* view, const Message& message, const QString& value) {
  if (!value.startsWith(QLatin1String(kPrefix))) return false;
  QPointer<QWidget> shown(view);
  // The value was a reaction, so the answer is still true, but without a view nothing is sent.
  if (!shown) return true;
  QPointer<AppState> state(&app);
  // The lambda captures nothing and takes its data as parameters, because a coroutine copies those
  // into its frame. Captures would end with this temporary lambda, before the first wait is over.
  // The 6 in mid(6) is the length of "react:" and must follow kPrefix.
  detached(
      [](QPointer<AppState> state, QPointer<QWidget> shown, Message message, QString emoji) -> QCoro::Task<> {
        co_await Haptics::play(Feel::reaction);
        if (!state) co_return;
        try {
          co_await state->react(message, emoji);
        } catch (const std::exception& e) {
          if (shown) widgets::toast(shown, QString::fromUtf8(e.what()));
        }
      }(state, shown, message, value.mid(6)));
  return true;
}

}  // namespace reactions

}  // namespace lk
