/*
 * Shows the message being answered or edited in two places: a bar with a cancel button and a quote
 * block inside a bubble. Both take their text from replyLine and, where hasReplyPicture agrees, a
 * ReplyThumb that picks its own picture source. The bar paints afresh each time, while the quote
 * draws through a kept picture keyed by its look. Both place their child widgets during painting,
 * so the positions follow the current size.
 */
#include "conversation/reply.h"

#include <QBuffer>
#include <QEvent>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

#include <cmath>

#include "base/i18n.h"
#include "core/app_media.h"
#include "core/special.h"
#include "core/state.h"
#include "kit/emoji_font.h"
#include "kit/file_image.h"
#include "kit/icons.h"
#include "kit/kept_line.h"
#include "kit/theme.h"
#include "shared/chat_text.h"

namespace lk {

namespace {

// A line drawn as drawText draws it, with the emoji the text font would draw
// as text or in pieces drawn in the colour font.
void drawLine(QPainter& p, const QRect& box, const QString& text) {
  constexpr int kFlags = Qt::AlignLeft | Qt::AlignVCenter;
  if (!emoji_font::mayHold(text)) {
    p.drawText(box, kFlags, text);
    return;
  }
  ShapedLine::shape(text, p.font(), box, kFlags | Qt::TextSingleLine, p.layoutDirection()).draw(p);
}

constexpr int kThumbDecode = 120;
constexpr QRgb kThumbBlank = 0xFF3A3D44;
constexpr int kBarRadius = 18;
constexpr int kBarStripeW = 3;
constexpr int kBarStripeH = 34;
constexpr int kBarThumb = 36;
constexpr int kQuoteThumb = 34;
constexpr int kGap = 8;
constexpr QMargins kQuoteInsets{10, 5, 10, 5};

bool isPictureFile(const FileRef& f) {
  return f.isImage() && !f.isTgs();
}

// A picture cropped to fill a square, decoded at a given width from bytes or a file.
QImage decodeSquare(QImageReader& reader, int width) {
  const QSize full = reader.size();
  // The size is requested before read(), so a large photo is not unpacked in full where the format
  // can scale while decoding. 4000 × 3000 at width 120 becomes 120 × 90. Small pictures are not
  // enlarged, a very flat one keeps at least 1 px of height, and qint64 keeps the product from
  // overflowing. An unknown size is read as it is.
  if (full.isValid() && full.width() > 0) {
    const int w = std::min(width, full.width());
    reader.setScaledSize(QSize(w, std::max(1, int(qint64(full.height()) * w / full.width()))));
  }
  return reader.read();
}

// The larger scale fills the box and lets the rest hang over. A 120 × 90 picture in a 36 px square
// is scaled by 0.4 to 48 × 36, and the caller's clip cuts 6 px on both sides.
void drawCover(QPainter& p, const QRectF& box, const QImage& img) {
  if (img.isNull()) return;
  const double s = std::max(box.width() / img.width(), box.height() / img.height());
  const QSizeF size(img.width() * s, img.height() * s);
  p.drawImage(QRectF(box.center() - QPointF(size.width() / 2, size.height() / 2), size), img);
}

// An unknown sender gives an empty name, and constFind adds no entry to the user list.
QString senderName(AppState& app, qint64 senderId) {
  const auto it = app.users.constFind(senderId);
  return it == app.users.constEnd() ? QString() : it->displayName;
}

}  // namespace

namespace reply {

// The order matters. Videos and round messages count even without a thumbnail, since ReplyThumb
// then shows a blank with a play mark. A thumbnail makes up for a file that is no picture. Local
// data counts only for a photo that has no file yet.
bool hasReplyPicture(const Message& m) {
  if (m.kind == QLatin1String("video") || m.kind == QLatin1String("round")) return true;
  if (m.file && isPictureFile(*m.file)) return true;
  if (m.thumb) return true;
  if (m.file) return false;
  return m.kind == QLatin1String("photo") && (m.localPath || m.localBytes);
}

// The fixed words stand in only when there is a picture and no text. A captioned photo goes to
// quoteOf instead, as does a message without a picture.
QString replyLine(const Message& m) {
  if (hasReplyPicture(m) && m.text.isEmpty()) {
    if (const auto special = special::specialPreview(m)) return *special;
    if (m.kind == QLatin1String("video")) return i18n::tr("Video");
    if (m.kind == QLatin1String("round")) return i18n::tr("Video message");
    if (m.file && m.file->isGif()) return QStringLiteral("GIF");
    return i18n::tr("Photo");
  }
  return special::quoteOf(m);
}

}  // namespace reply

ReplyThumb::ReplyThumb(AppState& app, const Message& m, int edge, QWidget* parent)
    : QWidget(parent), _edge(edge) {
  setFixedSize(edge, edge);
  _round = m.kind == QLatin1String("round");
  _play = _round || m.kind == QLatin1String("video");
  // The sources are tried in the same order of preference as in hasReplyPicture: thumbnail, image
  // file, then local bytes before a local path. A new source has to be added in both places, or
  // the bar reserves a square that stays blank.
  if (m.thumb) {
    QBuffer buffer;
    buffer.setData(*m.thumb);
    QImageReader reader(&buffer);
    _picture = decodeSquare(reader, kThumbDecode);
  } else if (m.file && isPictureFile(*m.file)) {
    auto* view =
        new FileImageView(app_media::of(app), *m.file, BoxFit::cover, {}, false, false, std::nullopt, this);
    view->setGeometry(rect());
    // Clicks pass through the image view, so the bar or quote behind it still receives them as
    // taps.
    view->setAttribute(Qt::WA_TransparentForMouseEvents);
    _view = view;
  } else if (!m.file && m.kind == QLatin1String("photo") && m.localBytes) {
    QBuffer buffer;
    buffer.setData(*m.localBytes);
    QImageReader reader(&buffer);
    _picture = decodeSquare(reader, kThumbDecode);
  } else if (!m.file && m.kind == QLatin1String("photo") && m.localPath) {
    QImageReader reader(*m.localPath);
    _picture = decodeSquare(reader, kThumbDecode);
  }
  if (_view) {
    // Corners come from a mask over the child view.
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), _round ? edge / 2.0 : kCorner, _round ? edge / 2.0 : kCorner);
    _view->setMask(QRegion(path.toFillPolygon().toPolygon()));
  }
}

void ReplyThumb::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = rect();
  QPainterPath clip;
  // Half the edge as radius turns the square into a circle: 17 for a 34 px quote picture. Other
  // kinds get the fixed corner.
  const double r = _round ? _edge / 2.0 : kCorner;
  clip.addRoundedRect(box, r, r);
  if (!_view) {
    p.fillPath(clip, QColor::fromRgba(kThumbBlank));
    p.setClipPath(clip);
    drawCover(p, box, _picture);
    p.setClipping(false);
  }
  if (_play) {
    // With a 36 px edge, s is 19.8. The triangle reaches 6.6 px left and 9.24 px right of the
    // centre, because its weight lies near the flat side.
    const double s = _edge * kPlay;
    const QRectF tri(box.center().x() - s / 3, box.center().y() - s / 2, s * 0.8, s);
    QPainterPath play;
    play.moveTo(tri.topLeft());
    play.lineTo(tri.right(), tri.center().y());
    play.lineTo(tri.bottomLeft());
    play.closeSubpath();
    p.fillPath(play.translated(0, 1), QColor(0, 0, 0, 90));
    p.fillPath(play, Qt::white);
  }
}

ReplyBar::ReplyBar(AppState& app, const Message& m, bool editing, std::function<void()> onCancel,
                   std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), _onTap(std::move(onTap)) {
  setObjectName(QStringLiteral("reply-bar"));
  setFixedHeight(kHeight);
  // The conditional binds loosest, so the name is appended to "Reply to" and not to "Editing".
  _title =
      editing ? i18n::tr("Editing") : i18n::tr("Reply to") + QLatin1Char(' ') + senderName(app, m.senderId);
  _line = reply::replyLine(m);
  if (reply::hasReplyPicture(m)) _thumb = new ReplyThumb(app, m, kBarThumb, this);
  auto* close = new QToolButton(this);
  close->setObjectName(QStringLiteral("reply-cancel"));
  close->setToolTip(i18n::tr("Cancel"));
  close->setAutoRaise(true);
  close->setIcon(QIcon(icons::tinted(QStringLiteral("close"), 18, palette().color(QPalette::WindowText), 2)));
  close->setFixedSize(32, 32);
  connect(close, &QToolButton::clicked, this, [f = std::move(onCancel)] {
    if (f) f();
  });
  _cancel = close;
}

void ReplyBar::mousePressEvent(QMouseEvent* e) {
  e->accept();
}

void ReplyBar::mouseReleaseEvent(QMouseEvent* e) {
  // The tap area ends where the cancel button begins, so the strip to the right of the button does
  // nothing either.
  if (e->button() == Qt::LeftButton && _onTap && e->pos().x() < _cancel->x()) _onTap();
}

void ReplyBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const ChatColors& c = ChatTheme::chat(this);
  const Theme& t = ChatTheme::of(this);
  const QRectF panel = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor fill = c.bar;
  p.setPen(QPen(c.border, 1));
  p.setBrush(fill);
  p.drawRoundedRect(panel, kBarRadius, kBarRadius);
  const QColor accent = QColor::fromRgba(t.scheme.primary);
  // The text begins at 14 + 3 + 8 = 25, or at 25 + 36 + 8 = 69 when there is a picture.
  int x = 14;
  p.fillRect(QRectF(x, (height() - kBarStripeH) / 2.0, kBarStripeW, kBarStripeH), accent);
  x += kBarStripeW + kGap;
  if (_thumb) {
    _thumb->move(x, (height() - kBarThumb) / 2);
    x += kBarThumb + kGap;
  }
  _cancel->move(width() - _cancel->width() - 10, (height() - _cancel->height()) / 2);
  // In a bar 320 wide the button stands at 278, so the text ends at 270 and longer lines are
  // elided there.
  const int right = _cancel->x() - kGap;
  const QFont title = chat_text::font(this, 14, 600);
  const QFont body = chat_text::font(this, 14);
  const QFontMetrics ft(title), fb(body);
  const int top = (height() - ft.height() - fb.height()) / 2;
  p.setFont(title);
  p.setPen(accent);
  p.drawText(QRect(x, top, right - x, ft.height()), Qt::AlignLeft | Qt::AlignVCenter,
             ft.elidedText(_title, Qt::ElideRight, right - x));
  p.setFont(body);
  p.setPen(palette().color(QPalette::WindowText));
  drawLine(p, QRect(x, top + ft.height(), right - x, fb.height()),
           fb.elidedText(_line, Qt::ElideRight, right - x));
}

ReplyBlock::ReplyBlock(AppState& app, std::optional<Message> source, bool mine, bool gone, QColor ink,
                       std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), _mine(mine), _ink(std::move(ink)), _onTap(std::move(onTap)) {
  setObjectName(QStringLiteral("reply-quote"));
  setAccessibleName(i18n::tr("Go to the message"));
  if (_onTap) setCursor(Qt::PointingHandCursor);
  // There are three cases: a source gives name, text and perhaps a picture; no source but gone
  // gives the deleted notice in italics; neither gives just the ellipsis. The last two have no
  // name.
  if (source) {
    _name = senderName(app, source->senderId);
    _line = reply::replyLine(*source);
    _lineOpacity = 0.92;
    if (reply::hasReplyPicture(*source)) _thumb = new ReplyThumb(app, *source, kQuoteThumb, this);
  } else {
    _line = gone ? i18n::tr("Deleted message") : QStringLiteral("…");
    _italic = gone;
    _lineOpacity = 0.6;
  }
  // The quote has one line of text, so breaks become spaces before it is measured, elided and
  // drawn.
  _line.replace(QLatin1Char('\n'), QLatin1Char(' '));
}

// 10 + 3 + 4 = 17 without a picture, since the 3.5 px stripe is cut to 3, and 17 + 34 + 8 = 59
// with one. Measuring and drawing share this value.
int ReplyBlock::_textLeft() const {
  return kQuoteInsets.left() + int(kStripe) + kGap / 2 + (_thumb ? kQuoteThumb + kGap : 0);
}

// The fonts must be the same as those put into Look by paintEvent. Otherwise a block given exactly
// this width could elide its own text.
QSize ReplyBlock::sizeHint() const {
  const QFontMetrics fn(chat_text::font(this, 13, 700));
  const QFontMetrics fl(chat_text::font(this, 14, 400, _italic));
  const int textW = std::max(fn.horizontalAdvance(_name), fl.horizontalAdvance(_line));
  const int h = std::max(fn.height() + fl.height(), _thumb ? kQuoteThumb : 0);
  return {_textLeft() + textW + kQuoteInsets.right(), h + kQuoteInsets.top() + kQuoteInsets.bottom()};
}

void ReplyBlock::changeEvent(QEvent* e) {
  if (e->type() == QEvent::FontChange) updateGeometry();
  QWidget::changeEvent(e);
}

void ReplyBlock::mousePressEvent(QMouseEvent* e) {
  e->accept();
}

void ReplyBlock::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && _onTap && rect().contains(e->pos())) _onTap();
}

void ReplyBlock::paintEvent(QPaintEvent*) {
  if (_thumb) _thumb->move(kQuoteInsets.left() + int(kStripe) + kGap / 2, (height() - kQuoteThumb) / 2);
  // Laid out and elided once per look; a scroll only copies the picture.
  const Theme& t = ChatTheme::of(this);
  const QColor accent = _mine ? QColor(Qt::white) : QColor::fromRgba(t.scheme.primary);
  const double dpr = devicePixelRatioF();
  // Name, line, ink and opacity are missing from the look because they are set only in the
  // constructor. Anything made changeable later must be added here, or the kept picture goes
  // stale.
  const Look look{size(), dpr, chat_text::font(this, 13, 700), chat_text::font(this, 14, 400, _italic),
                  accent.rgba()};
  QPainter p(this);
  _kept.paint(p, *this, look, [&](QPainter& pp) { _draw(pp, look); });
}

void ReplyBlock::_draw(QPainter& p, const Look& look) const {
  p.setRenderHint(QPainter::Antialiasing);
  const QColor accent = QColor::fromRgba(look.accent);
  QColor back = accent;
  back.setAlphaF(_mine ? 0.18 : 0.14);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), kRadius, kRadius);
  p.fillPath(path, back);
  // The clip rounds the stripe's outer corners along with the panel; as a plain rectangle it would
  // stick out of them.
  p.setClipPath(path);
  p.fillRect(QRectF(0, 0, kStripe, height()), accent);
  p.setClipping(false);
  const QFont& nameFont = look.name;
  const QFont& lineFont = look.line;
  const QFontMetrics fn(nameFont), fl(lineFont);
  const int x = _textLeft();
  const int w = std::max(0, width() - x - kQuoteInsets.right());
  const int top = (height() - fn.height() - fl.height()) / 2;
  p.setFont(nameFont);
  p.setPen(accent);
  p.drawText(QRect(x, top, w, fn.height()), Qt::AlignLeft | Qt::AlignVCenter,
             fn.elidedText(_name, Qt::ElideRight, w));
  QColor ink = _ink;
  // Multiplied rather than set, so an ink that is already translucent stays so: 0.8 × 0.6 gives
  // 0.48.
  ink.setAlphaF(ink.alphaF() * _lineOpacity);
  p.setFont(lineFont);
  p.setPen(ink);
  drawLine(p, QRect(x, top + fn.height(), w, fl.height()), fl.elidedText(_line, Qt::ElideRight, w));
}

}  // namespace lk
