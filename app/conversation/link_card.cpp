/*
 * Finds the first web link in a message, decides whether a chat may show previews, and paints the
 * preview as a clickable card. The text helpers work on plain strings and need no widget. The card
 * decodes its picture once, when built; after that one layout pass serves both measuring and
 * painting, so the height it reports and what it draws come from the same arithmetic. A left click
 * hands the link to the desktop.
 */
#include "conversation/link_card.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QTextLayout>

#include "core/state.h"
#include "kit/theme.h"
#include "shared/chat_text.h"

namespace lk {

namespace {

constexpr int kMaxDecodeWidth = 1120;
constexpr int kPad = 10;
constexpr int kPartGap = 2;
constexpr double kDescriptionOpacity = 0.86;
constexpr QMargins kCardInsets{12, 4, 12, 6};

const QRegularExpression& linkPattern() {
  static const QRegularExpression re(QStringLiteral("https?://[^\\s<>«»\"]+"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

// Punctuation that usually belongs to the sentence around a link rather than to the link when it
// stands at the end.
bool trims(QChar c) {
  return QStringLiteral(".,;:!?)]}'\"").contains(c);
}

// Draws (or, without a painter, measures) up to maxLines of text; the last shown line is elided.
int drawLines(QPainter* p, const QString& text, const QFont& font, int x, int y, int width, int maxLines) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  const QFontMetrics fm(font);
  int lines = 0;
  int h = 0;
  QList<std::pair<int, int>> ranges;
  layout.beginLayout();
  // The width must be set before the line's length is read, since the wrap depends on it.
  for (QTextLine line = layout.createLine(); line.isValid() && lines < maxLines; line = layout.createLine()) {
    line.setLineWidth(std::max(1, width));
    ranges.append({line.textStart(), line.textLength()});
    ++lines;
  }
  layout.endLayout();
  for (int i = 0; i < ranges.size(); ++i) {
    const bool last = i == ranges.size() - 1;
    // The last line takes all the remaining text, not just its own wrapped share, so that eliding
    // shows "…" when something was cut off.
    QString piece = last ? text.mid(ranges[i].first) : text.mid(ranges[i].first, ranges[i].second);
    piece.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (p) {
      p->setFont(font);
      p->drawText(QRect(x, y + h, width, fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                  last ? fm.elidedText(piece, Qt::ElideRight, width) : piece);
    }
    h += fm.height();
  }
  return h;
}

}  // namespace

namespace link_card {

// Replaces each unpaired surrogate with one replacement character, so the length and all positions
// stay the same. QRegularExpression does not match against invalid UTF-16.
QString wellFormed(const QString& text) {
  QString out = text;
  for (qsizetype i = 0; i < out.size(); ++i) {
    const QChar c = out.at(i);
    if (c.isHighSurrogate() && i + 1 < out.size() && out.at(i + 1).isLowSurrogate()) {
      ++i;
    } else if (c.isSurrogate()) {
      out[i] = QChar::ReplacementCharacter;
    }
  }
  return out;
}

std::optional<QString> firstLink(const QString& text) {
  const QRegularExpressionMatch m = linkPattern().match(wellFormed(text));
  if (!m.hasMatch()) return std::nullopt;
  QString link = m.captured(0);
  while (!link.isEmpty() && trims(link.back())) {
    if (link.back() == QLatin1Char(')') && link.contains(QLatin1Char('('))) break;
    link.chop(1);
  }
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  return link;
}

// An unset preference counts as on; a chat that is not found, secret or sealed gets no preview.
bool previewsAllowed(const AppState& app, qint64 chatId) {
  if (!app.pref<bool>(QStringLiteral("linkpreview.on"), true)) return false;
  const Chat* chat = app.chatById(chatId);
  return chat && !chat->secret && !chat->sealed;
}

}  // namespace link_card

LinkPreviewCard::LinkPreviewCard(LinkPreview preview, QUrl link, QColor ink, QColor accent, bool mine,
                                 QWidget* parent)
    : QWidget(parent),
      _preview(std::move(preview)),
      _link(std::move(link)),
      _ink(std::move(ink)),
      _accent(std::move(accent)),
      _mine(mine) {
  setObjectName(QStringLiteral("link-card"));
  setCursor(Qt::PointingHandCursor);
  if (_preview.image) {
    QBuffer buffer;
    buffer.setData(*_preview.image);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    // The scaled size must be set before read(). A 2240×1000 picture is decoded as 1120×500; the
    // product is taken in 64 bits so that a huge stated height cannot overflow it.
    if (size.isValid() && size.width() > kMaxDecodeWidth)
      reader.setScaledSize(
          QSize(kMaxDecodeWidth, std::max(1, int(qint64(size.height()) * kMaxDecodeWidth / size.width()))));
    _picture = reader.read();  // the reader's allocation limit refuses huge claims
  }
}

QList<LinkPreviewCard::Part> LinkPreviewCard::_parts(int) const {
  QList<Part> parts;
  const Theme& t = ChatTheme::of(this);
  if (!_preview.site.isEmpty())
    parts.append({_preview.site, chat_text::font(this, 13, 700), 1,
                  _mine ? QColor(Qt::white) : ChatTheme::chat(this).accent});
  if (!_preview.title.isEmpty()) parts.append({_preview.title, chat_text::font(this, 15, 600), 2, _ink});
  if (!_preview.description.isEmpty()) {
    QColor c = _ink;
    // Multiplies the ink's own alpha instead of replacing it: 0.5 becomes 0.43.
    c.setAlphaF(c.alphaF() * kDescriptionOpacity);
    parts.append({_preview.description, chat_text::font(this, 14), 3, c});
  }
  Q_UNUSED(t);
  return parts;
}

// Returns the full height with both insets; a null painter only measures. Anything that changes y
// must stay outside the painter checks, or the two passes drift apart.
int LinkPreviewCard::_layout(QPainter* p, int width) const {
  const int textX = kCardInsets.left() + int(kStripe) + kPad - 2;
  const int textW = width - textX - kCardInsets.right();
  int y = kCardInsets.top();
  for (const Part& part : _parts(width)) {
    if (p) p->setPen(part.color);
    y += drawLines(p, part.text, part.font, textX, y, textW, part.maxLines) + kPartGap;
  }
  if (!_picture.isNull() && textW > 0) {
    // The height follows the picture's proportions up to kPictureMax: 1120×560 in a 280 px column
    // gives 140.
    const int h =
        std::min(kPictureMax, int(qint64(_picture.height()) * textW / std::max(1, _picture.width())));
    if (p) {
      QPainterPath clip;
      const QRectF box(textX, y + 2, textW, h);
      clip.addRoundedRect(box, kPictureRadius, kPictureRadius);
      p->save();
      p->setClipPath(clip);
      // The larger ratio fills the box; what sticks out of a capped picture is clipped evenly on
      // both sides of the centre.
      const double s = std::max(box.width() / _picture.width(), box.height() / _picture.height());
      const QSizeF size(_picture.width() * s, _picture.height() * s);
      p->drawImage(QRectF(box.center() - QPointF(size.width() / 2, size.height() / 2), size), _picture);
      p->restore();
    }
    y += h + 4;
  }
  return y + kCardInsets.bottom();
}

int LinkPreviewCard::heightForWidth(int width) const {
  return _layout(nullptr, width);
}

QSize LinkPreviewCard::sizeHint() const {
  return {240, heightForWidth(240)};
}

void LinkPreviewCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The stripe runs the height of the content, so the card is measured before anything is drawn.
  const int h = _layout(nullptr, width());
  p.fillRect(QRectF(kCardInsets.left(), kCardInsets.top(), kStripe,
                    std::max(0, h - kCardInsets.top() - kCardInsets.bottom())),
             _accent);
  _layout(&p, width());
}

void LinkPreviewCard::mousePressEvent(QMouseEvent* e) {
  // An ignored press would pass to the parent, and the release would then not arrive here.
  e->accept();
}

void LinkPreviewCard::mouseReleaseEvent(QMouseEvent* e) {
  // Letting go outside the card cancels the click.
  if (e->button() == Qt::LeftButton && rect().contains(e->pos())) open(_link);
}

// Hands on http and https only, in any letter case; false means that nothing was opened.
bool LinkPreviewCard::open(const QUrl& link) {
  const QString scheme = link.scheme().toLower();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
  QDesktopServices::openUrl(link);
  return true;
}

}  // namespace lk
