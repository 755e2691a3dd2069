/*
 * Builds, measures and paints one chat message. A build fills a painted frame, which also takes
 * the gestures, with a list of blocks such as name, quote, content and text, and sets avatar,
 * reactions and retry line around it. Measuring turns the blocks into boxes for a width and keeps
 * the result; placing applies it once the bubble has been given a size. Read marks, grouping and
 * plain text can change in place, while other visible differences rebuild. A part that changes
 * size voids the kept measures, and a generation counter drops link previews awaited for earlier
 * content.
 */
#include "conversation/bubble.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QEvent>
#include <QImageReader>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QWindow>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>

#include "attachments/special_cards.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "calls/call_card.h"
#include "calls/calls.h"
#include "conversation/chat_header.h"
#include "conversation/link_card.h"
#include "conversation/message_list.h"
#include "conversation/reactions.h"
#include "conversation/reply.h"
#include "conversation/text_tail.h"
#include "kit/kept_line.h"
#include "kit/kept_picture.h"
#include "core/app_media.h"
#include "core/special.h"
#include "core/state.h"
#include "core/track_info.h"
#include "kit/avatar.h"
#include "kit/file_image.h"
#include "kit/hold.h"
#include "kit/icons.h"
#include "kit/motion_views.h"
#include "kit/theme.h"
#include "kit/virtual_list.h"
#include "kit/widgets.h"
#include "media/upload_ring.h"
#include "media/video_bubble.h"
#include "media/voice_player.h"
#include "music/audio_card.h"
#include "shared/chat_text.h"
#include "shared/time_row.h"

namespace lk {

namespace {

constexpr double kRound = 18;
constexpr double kNarrow = 6;
constexpr int kAvatarSlot = 40;
constexpr int kAvatarSize = 34;
// Room kept free on the side opposite the bubble's own, so that a long message never spans the
// full row.
constexpr int kSpacer = 48;
constexpr int kGapStart = 6;
constexpr int kGapInside = 2;  // 1.5 rounded to whole pixels
// With reactions the frame moves down by 18 and gives up 10 px of width, so the strip can stick
// out above and beside it.
constexpr int kStripDown = 18;
constexpr int kStripIn = 10;
constexpr int kRetryGap = 2;
constexpr double kEmojiPx = 40;
constexpr double kTextPx = 15.5;
constexpr double kLineHeight = 1.3;
constexpr int kPictureMinWidth = 160;
constexpr int kPictureMaxHeight = 360;
constexpr int kStickerSide = 150;
constexpr int kRoundSide = 280;
constexpr int kUploadBoxHeight = 240;
constexpr int kFileIcon = 44;
constexpr int kThumbWidth = 230;
// A poll, checklist or contact card inside its bubble.
constexpr int kCardInset = 12;
constexpr int kCardTop = 10;
constexpr int kCardBottom = 8;
constexpr QRgb kUploadDark = 0xFF1B1D22;
constexpr QRgb kShadow = 0x0D000000;       // black at 5 %
constexpr QRgb kOverlayChip = 0x73000000;  // black at 45 %
constexpr QRgb kGradTop = 0xFF5A90F4;
constexpr QRgb kGradBottom = 0xFF3F78EE;
// nameColor reduces ids modulo 6, so a change in the number of colours must be made there as well.
constexpr std::array<QRgb, 6> kNameColors = {0xFF6366F1, 0xFF0EA5E9, 0xFF10B981,
                                             0xFFF59E0B, 0xFFEF4444, 0xFFEC4899};

// Radii run clockwise from the top left. Each arc sits in a square of twice its radius, and the
// sweeps are negative because Qt counts angles counterclockwise.
QPainterPath roundedPath(const QRectF& r, const std::array<double, 4>& radii) {
  const auto [tl, tr, br, bl] = radii;
  QPainterPath path;
  path.moveTo(r.left() + tl, r.top());
  path.lineTo(r.right() - tr, r.top());
  path.arcTo(QRectF(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr), 90, -90);
  path.lineTo(r.right(), r.bottom() - br);
  path.arcTo(QRectF(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
  path.lineTo(r.left() + bl, r.bottom());
  path.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
  path.lineTo(r.left(), r.top() + tl);
  path.arcTo(QRectF(r.left(), r.top(), 2 * tl, 2 * tl), 180, -90);
  path.closeSubpath();
  return path;
}

// The bubble's shape: fill, shadow and, for mine in the gradient palette, the
// window-fixed gradient. It takes the bubble's gestures itself, so the parts
// it holds are its own children.
class BubbleFrame : public Hold {
 public:
  BubbleFrame(OnHold onHold, OnTap onTap, OnTap onDoubleTap, QWidget* parent)
      : Hold(std::move(onHold), std::move(onTap), std::move(onDoubleTap), nullptr, parent) {
    setObjectName(QStringLiteral("bubble-frame"));
    // The bubble places the parts: the gestures' empty layout would only ask it to measure again.
    delete layout();
  }
  // Top left, top right, bottom right, bottom left, as roundedPath expects. Whoever changes these
  // public fields calls update() afterwards; the frame does not notice by itself.
  std::array<double, 4> radii{18, 18, 18, 18};
  // Without a fill and without the gradient the frame paints nothing, which is how stickers and
  // bare pictures appear with no box.
  std::optional<QColor> fill;
  bool shadow = false;
  bool gradient = false;
  // Clips the pictures to the shape.
  bool clip = false;

  // y: the frame's top in the window; H: the window's height.
  std::pair<double, double> place() const {
    const QWidget* w = window();
    const double y = w ? mapTo(w, QPoint(0, 0)).y() : 0;
    double h = w ? w->height() : height();
    if (w && w->windowHandle()) h = w->windowHandle()->height();
    // A height of at least 1 lets gradientAt divide by it.
    return {y, std::max(1.0, h)};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (gradient) {
      // The gradient is fixed to the window: it changes as the bubble moves.
      p.setRenderHint(QPainter::Antialiasing);
      const QPainterPath path = roundedPath(QRectF(rect()), radii);
      if (shadow && fill) p.fillPath(path.translated(0, 1), QColor::fromRgba(kShadow));
      const auto [y, h] = place();
      // The gradient is laid out in the frame's own coordinates but spans the window. For a frame
      // 300 px down a window 900 px high it runs from -300 to 600, so the frame's top shows the
      // colour one third of the way down.
      QLinearGradient g(QPointF(0, -y), QPointF(0, h - y));
      g.setColorAt(0, QColor::fromRgba(kGradTop));
      g.setColorAt(1, QColor::fromRgba(kGradBottom));
      p.fillPath(path, g);
      return;
    }
    if (!fill) return;
    // A plain shape is filled once per look and copied while it scrolls.
    const double dpr = devicePixelRatioF();
    // The key must hold whatever the shape's painting reads. Something painted but left out of it
    // would keep showing the old image after a change.
    const Look look{size(), dpr, fill->rgba(), shadow, radii};
    if (look != _look || _shape.isNull()) {
      _look = look;
      // The image is sized in device pixels and rounded up so that no edge is cut: 101 px at a
      // ratio of 1.5 gives 152. With the ratio set on the image, the painting below still works in
      // logical pixels.
      _shape = QImage(QSize(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr))),
                      QImage::Format_ARGB32_Premultiplied);
      _shape.setDevicePixelRatio(dpr);
      _shape.fill(Qt::transparent);
      QPainter s(&_shape);
      s.setRenderHint(QPainter::Antialiasing);
      const QPainterPath path = roundedPath(QRectF(rect()), radii);
      if (shadow) s.fillPath(path.translated(0, 1), QColor::fromRgba(kShadow));
      s.fillPath(path, *fill);
    }
    p.drawImage(QPointF(0, 0), _shape);
  }

 private:
  // What the kept image was painted from. The defaulted comparison covers new fields by itself,
  // but paintEvent still has to fill them in.
  struct Look {
    QSize size;
    double dpr = 0;
    QRgb fill = 0;
    bool shadow = false;
    std::array<double, 4> radii{};
    bool operator==(const Look&) const = default;
  };
  Look _look;
  QImage _shape;
};

// The uploading photo: the local picture with an upload ring over it.
class UploadingPhoto : public QWidget {
 public:
  // The bytes in memory win over the path. The ring gets its progress here once; a later progress
  // value differs in sameMessage and so brings a rebuild with a new ring.
  UploadingPhoto(const Message& m, int w, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("uploading-photo"));
    setFixedSize(w, kUploadBoxHeight);
    QImageReader reader;
    QBuffer buffer;
    if (m.localBytes) {
      buffer.setData(*m.localBytes);
      reader.setDevice(&buffer);
    } else if (m.localPath) {
      reader.setFileName(*m.localPath);
    }
    // The size comes from the picture's header, and the reduction is asked for before decoding, so
    // a 4000 × 3000 photo is produced at 700 × 525 and not held in full. When the header gives no
    // size, the picture is read as it is.
    const QSize full = reader.size();
    if (full.isValid() && full.width() > 700)
      reader.setScaledSize(QSize(700, std::max(1, int(qint64(full.height()) * 700 / full.width()))));
    // A picture that cannot be read leaves a null image, and the dark box is painted under the
    // ring instead.
    _picture = reader.read();
    auto* ring = new UploadRing(m.progress, m.failed, this);
    ring->setGeometry((w - UploadRing::kSize) / 2, (kUploadBoxHeight - UploadRing::kSize) / 2,
                      UploadRing::kSize, UploadRing::kSize);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (_picture.isNull()) {
      p.fillRect(rect(), QColor::fromRgba(kUploadDark));
      return;
    }
    // The larger of the two scales covers the box, and the overflow is cut evenly. A 700 × 525
    // picture in a 280 × 240 box is scaled to 320 × 240 and loses 20 px on the left and on the
    // right.
    const double s = std::max(double(width()) / _picture.width(), double(height()) / _picture.height());
    const QSizeF size(_picture.width() * s, _picture.height() * s);
    p.drawImage(QRectF(QPointF(width() - size.width(), height() - size.height()) / 2, size), _picture);
  }

 private:
  QImage _picture;
};

// A file: the icon (or the upload ring), the name and the size.
class FileRow : public QWidget {
 public:
  FileRow(QString name, QString size, bool mine, QColor ink, QColor meta,
          std::optional<std::pair<double, bool>> upload, QWidget* parent)
      : QWidget(parent), _name(std::move(name)), _size(std::move(size)), _mine(mine), _ink(ink), _meta(meta) {
    setObjectName(QStringLiteral("fileRow"));
    // The painted lines, for screen readers.
    setAccessibleName(_name);
    setAccessibleDescription(_size);
    // The pair is progress and failed. When it is given, the ring takes the icon's place, and the
    // flag keeps paintEvent from drawing the icon beneath it.
    if (upload) {
      auto* ring = new UploadRing(upload->first, upload->second, this);
      ring->setGeometry(0, 0, kFileIcon, kFileIcon);
      _ring = true;
    }
  }
  QSize sizeHint() const override {
    // The texts are fixed at construction, so the font is the one thing that can make the kept
    // hint stale.
    const QFont name = chat_text::font(this, 15, 600);
    if (_hint.isValid() && name == _hintFont) return _hint;
    // Measured as the paint elides: in fractions, so a name that fits is never cut.
    const QFont sizeFont = chat_text::font(this, 13);
    const QFontMetricsF fn(name), fs(sizeFont);
    const int w = int(std::ceil(std::max(fn.horizontalAdvance(_name), fs.horizontalAdvance(_size))));
    _hintFont = name;
    // The text column asks for at most 220 px: a longer name makes the row 44 + 10 + 220 = 274 px
    // wide and is elided in the paint.
    _hint = {kFileIcon + 10 + std::min(w, 220),
             std::max(kFileIcon, QFontMetrics(name).height() + QFontMetrics(sizeFont).height())};
    return _hint;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!_ring) {
      const Theme& t = ChatTheme::of(this);
      const QColor fill = _mine ? QColor(255, 255, 255, 61) : QColor::fromRgba(t.scheme.primary);
      const QRectF box(0, 0, kFileIcon, kFileIcon);
      _icon.paint(p, box, fill, [&](QPainter& ip) {
        ip.setRenderHint(QPainter::Antialiasing);
        ip.setPen(Qt::NoPen);
        ip.setBrush(fill);
        ip.drawEllipse(box);
        // A document: a page with a folded corner.
        QPainterPath doc;
        doc.moveTo(15, 11);
        doc.lineTo(25, 11);
        doc.lineTo(30, 16);
        doc.lineTo(30, 33);
        doc.lineTo(15, 33);
        doc.closeSubpath();
        ip.setPen(QPen(Qt::white, 1.8));
        ip.setBrush(Qt::NoBrush);
        ip.drawPath(doc);
        ip.drawLine(QPointF(25, 11), QPointF(25, 16));
        ip.drawLine(QPointF(25, 16), QPointF(30, 16));
      });
    }
    const QFont fn = chat_text::font(this, 15, 600), fs = chat_text::font(this, 13);
    const QFontMetrics mn(fn), ms(fs);
    const int x = kFileIcon + 10;
    const int w = width() - x;
    // The two lines are centred as one block beside the icon, so the name starts where half of the
    // leftover height ends.
    const int top = (height() - mn.height() - ms.height()) / 2;
    p.setFont(fn);
    p.setPen(_ink);
    _nameLine.draw(p, QRect(x, top, w, mn.height()), Qt::AlignLeft | Qt::AlignVCenter, _nameLine.elided(_name, fn, w));
    p.setFont(fs);
    p.setPen(_meta);
    _sizeLine.draw(p, QRect(x, top + mn.height(), w, ms.height()), Qt::AlignLeft | Qt::AlignVCenter, _size);
  }

 private:
  QString _name, _size;
  bool _mine;
  QColor _ink, _meta;
  bool _ring = false;
  KeptLine _nameLine, _sizeLine;
  // The icon, kept per fill.
  KeptStamp<QColor> _icon;
  // The hint is measured once for the font it was measured in.
  mutable QFont _hintFont;
  mutable QSize _hint;
};

// A line of painted text: the sender's name, the forwarded mark, the retry line.
class LineLabel : public QWidget {
 public:
  LineLabel(QString text, double points, int weight, bool italic, QColor color, QString icon, QWidget* parent)
      : QWidget(parent),
        _text(std::move(text)),
        _points(points),
        _weight(weight),
        _italic(italic),
        _color(color),
        _icon(std::move(icon)) {}
  QSize sizeHint() const override {
    const QFont font = chat_text::font(this, _points, _weight, _italic);
    if (_hint.isValid() && font == _hintFont) return _hint;
    const QFontMetrics fm(font);
    _hintFont = font;
    // The 19 px are the 15 px arrow and a gap, and must match the x that paintEvent starts the
    // text at. The extra pixel keeps rounding from eliding a text that fits.
    _hint = {fm.horizontalAdvance(_text) + (_icon.isEmpty() ? 0 : 19) + 1, fm.height()};
    return _hint;
  }
  const QString& text() const { return _text; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    int x = 0;
    if (_icon == QLatin1String("forward")) {
      // A forward arrow of 15 px.
      const double cy = height() / 2.0;
      QPainterPath a;
      a.moveTo(2, cy + 5);
      a.cubicTo(2, cy - 2, 6, cy - 3, 12, cy - 3);
      p.setPen(QPen(_color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPath(a);
      p.drawLine(QPointF(9, cy - 6.5), QPointF(12.5, cy - 3));
      p.drawLine(QPointF(9, cy + 0.5), QPointF(12.5, cy - 3));
      x = 19;
    }
    p.setFont(chat_text::font(this, _points, _weight, _italic));
    p.setPen(_color);
    const QFontMetrics fm(p.font());
    p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(_text, Qt::ElideRight, width() - x));
  }

 private:
  QString _text;
  double _points;
  int _weight;
  bool _italic;
  QColor _color;
  QString _icon;
  mutable QFont _hintFont;
  mutable QSize _hint;
};

// A chip behind a time row: over a picture, or under a sticker.
class Chip : public QWidget {
 public:
  // The chip takes the time row as its child, so the row lives as long as the chip does and a
  // search through the bubble's children still finds it.
  Chip(TimeRow* row, QColor color, QMargins pad, QWidget* parent)
      : QWidget(parent), _row(row), _color(color), _pad(pad) {
    row->setParent(this);
  }
  QSize sizeHint() const override {
    const QSize s = _row->sizeHint();
    return {s.width() + _pad.left() + _pad.right(), s.height() + _pad.top() + _pad.bottom()};
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // The row gets its own hint and not the chip's leftover space, so the padding is exact when
    // the chip has the size it asked for.
    _row->setGeometry(QRect(QPoint(_pad.left(), _pad.top()), _row->sizeHint()));
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_color);
    p.drawRoundedRect(QRectF(rect()), 10, 10);
  }

 private:
  TimeRow* _row;
  QColor _color;
  QMargins _pad;
};

}  // namespace

namespace bubble {

namespace {

// Two absent files are equal and one absent file is a difference; the fields are read only once
// both are known to exist.
bool sameFile(const std::optional<FileRef>& a, const std::optional<FileRef>& b) {
  if (!a || !b) return !a && !b;
  return a->id == b->id && a->size == b->size && a->name == b->name && a->mime == b->mime &&
         a->sealed == b->sealed;
}

bool sameReactions(const QList<Reaction>& a, const QList<Reaction>& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    if (a[i].emoji != b[i].emoji || a[i].count != b[i].count || a[i].mine != b[i].mine) return false;
  }
  return true;
}

// Decides whether setArgs may keep the built parts. A message field that a block shows has to be
// compared here, or a change to it would leave the old content on screen.
bool sameMessage(const Message& a, const Message& b) {
  // A poll's results are not compared: a poll message always rebuilds.
  if (a.poll || b.poll) return false;
  return a.id == b.id && a.chatId == b.chatId && a.senderId == b.senderId && a.createdAt == b.createdAt &&
         a.kind == b.kind && a.duration == b.duration && a.waveform == b.waveform && a.meta == b.meta &&
         a.text == b.text && a.editedAt == b.editedAt && a.replyTo == b.replyTo && a.fwdFrom == b.fwdFrom &&
         sameFile(a.file, b.file) && sameReactions(a.reactions, b.reactions) && a.pending == b.pending &&
         a.failed == b.failed && a.flockId == b.flockId && a.silent == b.silent &&
         a.localPath == b.localPath && a.localBytes == b.localBytes && a.fileName == b.fileName &&
         a.fileSize == b.fileSize && a.progress == b.progress && a.heard == b.heard && a.thumb == b.thumb &&
         a.audioPath == b.audioPath;
}

}  // namespace

// Compares what the built parts depend on. The callbacks are left out on purpose, because they are
// looked up in the arguments at the moment they run.
bool sameLook(const BubbleArgs& a, const BubbleArgs& b) {
  return a.chat.id == b.chat.id && a.chat.type == b.chat.type && a.chat.peerRead == b.chat.peerRead &&
         a.chat.secret == b.chat.secret && a.chat.sealed == b.chat.sealed && a.maxWidth == b.maxWidth &&
         a.groupStart == b.groupStart && a.groupEnd == b.groupEnd && a.scroll == b.scroll &&
         sameMessage(a.message, b.message);
}

double textPixels(const AppState& app, const QString& text) {
  return app.pref<bool>(QStringLiteral("emoji.large"), true) && message_list::onlyEmoji(text) ? kEmojiPx
                                                                                              : kTextPx;
}

QColor nameColor(qint64 senderId) {
  // In C++ the remainder of a negative number is negative, which would index before the array.
  // Adding 6 and reducing again fixes it: -1 gives 5, and 13 gives 1.
  const qint64 i = ((senderId % 6) + 6) % 6;
  return QColor::fromRgba(kNameColors[size_t(i)]);
}

// True for a message that builds to a single text block with the time as its tail. Whatever adds a
// block or a side part rules it out: a quote, reactions, a failed state, a sender's name or avatar
// in a group, or a link that may bring a preview card. rebindText relies on this.
bool plainText(const AppState& app, const BubbleArgs& a) {
  const Message& m = a.message;
  const std::optional<User> me = app.me();
  const bool mine = me && me->id == m.senderId;
  return (m.kind == QLatin1String("text") || m.kind.isEmpty()) && !m.text.isEmpty() && !m.poll && !m.file &&
         !m.thumb && !m.localPath && !m.localBytes && !m.replyTo && !m.fwdFrom && m.reactions.isEmpty() &&
         !m.failed && !special::isSpecial(m) && (mine || a.chat.type != QLatin1String("group")) &&
         !link_card::firstLink(m.text);
}

bool acceptsQuickReaction(const Message& m) {
  return m.id > 0 && !m.file && (m.kind == QLatin1String("text") || m.kind.isEmpty());
}

}  // namespace bubble

// The parts exist from here on, but they get their places only once the bubble has been given a
// size.
Bubble::Bubble(AppState& app, BubbleArgs args, QWidget* parent)
    : QWidget(parent), _app(app), _args(std::move(args)) {
  setObjectName(QStringLiteral("bubble"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  _build();
}

void Bubble::setArgs(BubbleArgs args) {
  // Compared before the move, because the move overwrites the old arguments.
  const bool same = bubble::sameLook(_args, args);
  // The callbacks are read when they run, so new ones apply without a rebuild.
  _args = std::move(args);
  // The kept answer belonged to the old message; _plainNow works it out again when asked.
  _plain.reset();
  if (!same) _build();
}

// Updates the marks in place where setArgs would rebuild, since sameLook counts peerRead as a
// difference.
void Bubble::setPeerRead(qint64 peerRead) {
  if (_args.chat.peerRead == peerRead) return;
  _args.chat.peerRead = peerRead;
  // Only the sent and read marks depend on it; they have the same width.
  using time_row::Status;
  const Status status = time_row::statusOf(_args.message, _args.chat, _mine);
  // A message in another state, such as a failed one, does not depend on what the peer has read,
  // so its rows stay as they are.
  if (status != Status::sent && status != Status::read) return;
  // The search goes through all depths, since the row may sit in a text, a chip or a card.
  for (TimeRow* row : findChildren<TimeRow*>()) {
    if (row->status() == Status::sent || row->status() == Status::read) row->setStatus(status);
  }
}

// Adapts a bubble when a neighbour appears or goes. Corners, avatar and the gap above change in
// place; just the sender's name needs a build.
void Bubble::setGrouping(bool groupStart, bool groupEnd) {
  if (_args.groupStart == groupStart && _args.groupEnd == groupEnd) return;
  const bool group = _args.chat.type == QLatin1String("group");
  // The sender's name heads the bubble's blocks: it comes or goes only with a build.
  if (group && !_mine && _args.groupStart != groupStart) {
    _args.groupStart = groupStart;
    _args.groupEnd = groupEnd;
    _build();
    return;
  }
  _args.groupStart = groupStart;
  _args.groupEnd = groupEnd;
  _radii = _cornerRadii();
  auto* frame = static_cast<BubbleFrame*>(_frame);
  frame->radii = _radii;
  frame->update();
  const bool avatar = group && !_mine && groupEnd;
  if (avatar && !_avatar) {
    _avatar = _makeAvatar();
    _avatar->show();
  } else if (!avatar && _avatar) {
    _avatar->hide();
    // Deleted later, not at once, so that events already on their way to the avatar do not meet a
    // dead object.
    _avatar->deleteLater();
    _avatar = nullptr;
  }
  // The gap above follows the start; the pictures' masks follow the corners.
  _forgetPlacement();
  updateGeometry();
  // Placed directly, because resizeEvent would not come if the bubble keeps its size while its
  // corners or its gap change.
  if (_laidOut()) _place(width(), true);
  update();
}

namespace {

// Used by both the build and rebindText, so a reused bubble words its time exactly as a fresh one
// does.
QString timeText(const Message& m) {
  QString text;
  if (m.editedAt > 0) text = i18n::tr("edited") + QLatin1Char(' ');
  text += i18n::timeOf(m.createdAt);
  return text;
}

}  // namespace

// Reuses the widgets of one plain text bubble for another message. It returns false before
// anything has been changed, so the caller can fall back to setArgs with the bubble intact. A true
// in plain is the caller's word that the new arguments pass bubble::plainText; it saves the check
// here and is kept as the answer for later.
bool Bubble::rebindText(BubbleArgs args, bool plain) {
  // Only the text, the time, the marks and the corners differ between two such bubbles.
  if (_content != QLatin1String("text") || !_textTail || !_time || _textTail->tail() != _time ||
      _blocks.size() != 1 || _card || _quote || _reactions || _avatar || _retry || _overlayTime)
    return false;
  // Side, chat type, maximum width, list and colours went into the parts when they were built and
  // are not set again below, so they must match.
  const std::optional<User> me = _app.me();
  const bool mine = me && me->id == args.message.senderId;
  if (mine != _mine || args.chat.type != _args.chat.type || args.maxWidth != _args.maxWidth ||
      args.scroll != _args.scroll || ChatTheme::chat(this) != _builtColours || !_plainNow() ||
      !(plain || bubble::plainText(_app, args)))
    return false;
  // A preview still awaited for the old text never lands here.
  _generation.next();
  _args = std::move(args);
  _plain = true;
  const Message& m = _args.message;
  _time->setText(timeText(m));
  _time->setStatus(time_row::statusOf(m, _args.chat, _mine));
  // The size is worked out again because a message of nothing but emoji is drawn larger than
  // ordinary text.
  QFont f = font();
  f.setPointSizeF(chat_text::pointsFor(bubble::textPixels(_app, m.text), this));
  _textTail->clearSelection();
  _textTail->set(m.text, f, layoutDirection(), chat_text::scaleOf(this));
  _radii = _cornerRadii();
  auto* frame = static_cast<BubbleFrame*>(_frame);
  frame->radii = _radii;
  frame->update();
  _forgetPlacement();
  // The last placement described the old text; emptied, it cannot pass for the current one in
  // _placedAsMeasured.
  _applied = {};
  updateGeometry();
  if (_laidOut()) _place(width(), true);
  update();
  return true;
}

// Kept until the arguments change, because the check searches the text for links and rebindText
// may ask for every reuse.
bool Bubble::_plainNow() const {
  if (!_plain) _plain = bubble::plainText(_app, _args);
  return *_plain;
}

// Corners on the sender's side narrow where the bubble meets a neighbour of its group. My first of
// several gives 18, 18, 6, 18 clockwise from the top left; someone else's middle one gives 6, 18,
// 18, 6.
std::array<double, 4> Bubble::_cornerRadii() const {
  const bool start = _args.groupStart;
  const bool end = _args.groupEnd;
  return {(_mine || start) ? kRound : kNarrow, (_mine && !start) ? kNarrow : kRound,
          (_mine && !end) ? kNarrow : kRound, (_mine || end) ? kRound : kNarrow};
}

QWidget* Bubble::_makeAvatar() {
  const Message& m = _args.message;
  const auto it = _app.users.constFind(m.senderId);
  // An unknown sender, or one with an empty name, is shown as "?", so the avatar still has a
  // letter to draw.
  const QString name =
      it == _app.users.constEnd() || it->displayName.isEmpty() ? QStringLiteral("?") : it->displayName;
  return new Avatar(app_media::of(_app), name, m.senderId,
                    it == _app.users.constEnd() ? std::nullopt : it->avatarFile, kAvatarSize, false, false, this);
}

// Takes the bubble back to empty. The generation moves on first, so a preview still awaited for
// the old parts is dropped when it arrives.
void Bubble::_clear() {
  _generation.next();
  _forgetPlacement();
  // Direct children are enough, as the rest goes with them. Taking the parent away hides them at
  // once from the searches in _build and setPeerRead, while deleteLater lets a part whose own
  // event caused this rebuild finish its handler.
  for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    w->deleteLater(), w->hide(), w->setParent(nullptr);
  _blocks.clear();
  // These point into the widgets just given up, so they are cleared together with them; later code
  // tests them for null to see which parts exist.
  _frame = _reactions = _avatar = _retry = _quote = _card = _overlayTime = nullptr;
  _time = nullptr;
  _textTail = nullptr;
  _applied = {};
}

// Makes the one time row of a bubble; the callers pass it on as a text's tail, a card's row, a
// chip's content or a block of its own.
TimeRow* Bubble::_makeTime(QWidget* parent, bool onCard) {
  const Message& m = _args.message;
  const QString text = timeText(m);
  const TextColors& tc = ChatTheme::of(this).text;
  const QColor meta = _mine ? tc.mineMeta : tc.subtle;
  // On a card's own surface the time takes the card's muted ink; over a
  // picture, or on the chip of a bubble with no box, it is white.
  const bool overChip = _visual ? m.text.isEmpty() : !_boxed;
  const QColor color = onCard ? tc.subtle : overChip ? QColor(Qt::white) : meta;
  auto* row = new TimeRow(text, time_row::statusOf(m, _args.chat, _mine), color, parent);
  // The first row made is the one rebindText writes to. A rebuild clears the pointer beforehand,
  // so the new row takes its place.
  if (!_time) _time = row;
  return row;
}

// Builds the parts anew from the arguments. The flags at the top decide the frame's look, then the
// blocks are added from top to bottom, then the parts outside the frame. The order of the blocks
// is their order on screen.
void Bubble::_build() {
  _clear();
  const Message& m = _args.message;
  const ChatColors& palette = ChatTheme::chat(this);
  // Kept so that changeEvent can tell a real change of colours from other palette events, and
  // rebindText can refuse a bubble built in other colours.
  _builtColours = palette;
  const std::optional<User> me = _app.me();
  _mine = me && me->id == m.senderId;
  const bool group = _args.chat.type == QLatin1String("group");
  const bool showName = group && !_mine && _args.groupStart;
  const bool avatarSlot = group && !_mine;
  const bool hasReply = m.replyTo.has_value();
  const bool isImage = m.file && m.file->isImage();
  // A message still on its way out: it has a picture or file on this device but nothing on the
  // server's side yet.
  const bool localOnly = !m.file && !m.thumb && (m.localPath || m.localBytes);
  const bool isVideo = m.kind == QLatin1String("video") && (m.file || (localOnly && m.localPath));
  _visual = isImage || (localOnly && m.kind == QLatin1String("photo")) || isVideo;
  const bool header = showName || hasReply || m.fwdFrom.has_value();
  const bool hasText =
      !m.text.isEmpty() && m.kind != QLatin1String("checklist") && m.kind != QLatin1String("poll");
  const bool audio = m.file && track_info::isAudioTrack(m);
  // The time gets a block of its own only when nothing else carries it. Text has it as a tail,
  // pictures have it on a chip, and voice clips, tracks, calls and special cards are left to place
  // their own.
  const bool timeAlone = !hasText && !_visual && !audio && m.kind != QLatin1String("call") &&
                         m.kind != QLatin1String("voice") && !special::isSpecial(m);
  const QColor ink = _mine ? QColor(Qt::white) : palette.onTheirs;
  const bool sticker = m.kind == QLatin1String("sticker") && m.file;
  const bool round = m.kind == QLatin1String("round");
  _boxed = !sticker && !round;
  _radii = _cornerRadii();

  auto* frame = new BubbleFrame(
      [this](QPoint at) {
        if (_args.onMenu) _args.onMenu(at);
      },
      [this] { tap(); }, [this] { doubleTap(); }, this);
  frame->radii = _radii;
  frame->installEventFilter(this);
  _frame = frame;
  // A picture with no text and no header fills the whole frame, so a fill behind it would show
  // just at the edges of its mask.
  const bool bare = _visual && !hasText && !header;
  // Fill and gradient exclude each other: my bubbles in a gradient palette get no plain fill, and
  // the frame paints the gradient instead.
  _filled = _boxed && !bare && !(_mine && palette.hasGradient());
  _gradient = _boxed && _mine && palette.hasGradient() && !(_visual && !hasText);
  if (_filled) frame->fill = _mine ? palette.mine : palette.theirs;
  frame->shadow = _boxed && !_mine && _filled;
  frame->gradient = _gradient;
  // Scrolling moves the frame against the window-fixed gradient without necessarily repainting it.
  // With the frame as the context object, the connection ends when a rebuild deletes the frame.
  if (_gradient && _args.scroll)
    connect(_args.scroll, &VirtualList::offsetChanged, frame, qOverload<>(&QWidget::update));

  // A drag that starts on the text selects it.
  frame->setOnDrag([this](QPoint from, QPoint to, bool) {
    // Read when the drag happens and not captured, because an arriving preview replaces the text
    // view.
    TextTail* tt = _textTail;
    if (!tt || !tt->isVisible()) return;
    const QPoint start = tt->mapFromGlobal(from);
    if (!tt->rect().contains(start)) return;
    tt->selectBetween(start, tt->mapFromGlobal(to));
  });

  // The returned pointer leads into the list and holds until the next append, so a block's options
  // are set before another one is added.
  auto add = [this](QWidget* view, QMargins insets, bool full = false) {
    if (view->parentWidget() != _frame) view->setParent(_frame);
    _blocks.append(Block{view, insets, full});
    return &_blocks.last();
  };

  if (sticker) {
    _content = QStringLiteral("sticker");
    auto* img = new FileImageView(app_media::of(_app), *m.file, BoxFit::contain, {}, false, true);
    Block* b = add(img, {});
    // Fixed sizes bypass the hints in _measure, so the row's height does not jump when the picture
    // arrives.
    b->fixedWidth = b->fixedHeight = kStickerSide;
    auto* chip = new Chip(_makeTime(nullptr), palette.chip, QMargins(8, 2, 8, 2), nullptr);
    Block* c = add(chip, QMargins(0, 4, 0, 0));
    c->alignRight = _mine;
  } else if (round) {
    _content = QStringLiteral("round");
    Block* b = add(new VideoBubble(_app, m, true, kRoundSide, true), {});
    b->fixedWidth = b->fixedHeight = kRoundSide;
    auto* chip = new Chip(_makeTime(nullptr), palette.chip, QMargins(8, 2, 8, 2), nullptr);
    Block* c = add(chip, QMargins(0, 4, 0, 0));
    c->alignRight = true;
  } else {
    if (showName) {
      const auto it = _app.users.constFind(m.senderId);
      add(new LineLabel(it == _app.users.constEnd() ? QString() : it->displayName, 13, 600, false,
                        bubble::nameColor(m.senderId), {}, nullptr),
          QMargins(12, 8, 12, 0));
    }
    if (m.fwdFrom) {
      const QColor c =
          _mine ? QColor(255, 255, 255, 179) : QColor::fromRgba(ChatTheme::of(this).scheme.primary);
      add(new LineLabel(i18n::tr("Forwarded"), 13, 400, true, c, QStringLiteral("forward"), nullptr),
          QMargins(12, 8, 12, 0));
    }
    if (hasReply) {
      const std::optional<Message> source = _app.replySource(m.chatId, *m.replyTo);
      std::function<void()> onTap;
      // The quote can be tapped only when its source was found. The id is captured rather than the
      // message, and the callback is looked up on the tap, so replaced callbacks take effect.
      if (source) {
        const qint64 id = source->id;
        onTap = [this, id] {
          if (_args.onGoTo) _args.onGoTo(id);
        };
      }
      _quote = new ReplyBlock(_app, source, _mine, _app.replyGone(*m.replyTo), ink, onTap, nullptr);
      add(_quote, QMargins(6, 6, 6, 0), true);
    }
    // Comes after the name, forward mark and quote, because _addContent takes a non-empty block
    // list to mean that there is a header above it.
    _addContent(nullptr);
    if (hasText) {
      QFont f = font();
      f.setPointSizeF(chat_text::pointsFor(bubble::textPixels(_app, m.text), this));
      // Built in the frame: no part is made a window first and moved in.
      auto* tt = new TextTail(nullptr, _frame);
      tt->setTail(_makeTime(tt));
      tt->setObjectName(QStringLiteral("text-tail"));
      tt->set(m.text, f, layoutDirection(), chat_text::scaleOf(this));
      tt->setColor(ink);
      tt->setLineHeight(kLineHeight);
      _textTail = tt;
      // Under a quote the text takes the full width, as the quote does; otherwise the bubble
      // shrinks to fit the text.
      Block* b = add(tt, QMargins(12, 7, 12, 7), hasReply);
      b->text = true;
      // No preview is asked for while the message is pending or has no positive id. The chat's own
      // id is preferred, and the message's stands in when that is 0.
      const bool tryPreview = m.kind == QLatin1String("text") && m.id > 0 && !m.pending &&
                              link_card::previewsAllowed(_app, _args.chat.id ? _args.chat.id : m.chatId);
      if (tryPreview) {
        if (const auto link = link_card::firstLink(m.text)) _waitPreview(*link);
      }
    } else if (timeAlone) {
      Block* b = add(_makeTime(nullptr), QMargins(12, 4, 12, 7));
      b->alignRight = true;
    }
    if (_visual && !hasText) {
      // The time over the picture, in a dark chip.
      _overlayTime =
          new Chip(_makeTime(nullptr), QColor::fromRgba(kOverlayChip), QMargins(6, 2, 6, 2), frame);
    }
  }

  // The strip is the bubble's child and not the frame's, because it rises above the frame's top,
  // where the frame would clip it.
  if (!m.reactions.isEmpty()) {
    auto* pop = new PopSwitch(this);
    pop->setChild(new Reactions(_app, m), Reactions::keyOf(m));
    _reactions = pop;
  }
  if (avatarSlot && _args.groupEnd) _avatar = _makeAvatar();
  // The line just tells the reader what to do; the retry itself starts from a tap on the frame,
  // handled in tap().
  if (m.failed) {
    _retry = new LineLabel(i18n::tr("Not sent. Tap to retry."), 12, 400, false,
                           QColor::fromRgba(time_row::kFailedRed), {}, this);
  }
  // The blocks and the text's time row get their boxes from _place: shown
  // unsized, they would be sized to their hints first for nothing.
  for (const Block& b : std::as_const(_blocks)) {
    b.view->setAttribute(Qt::WA_Resized);
    if (QWidget* tail = b.text ? static_cast<TextTail*>(b.view)->tail() : nullptr)
      tail->setAttribute(Qt::WA_Resized);
  }
  // Children added to a widget that is already visible stay hidden until shown, which is the case
  // on a rebuild. The search covers nested parts too.
  for (QWidget* w : findChildren<QWidget*>())
    w->show();
  updateGeometry();
  if (_laidOut()) _place(width(), true);
  update();
}

// Adds the block for the message's own content and names it in _content, which tap, _measure and
// rebindText read later. The first match wins, so order matters: voice is tested before the
// general track and file cases, which would otherwise claim its file too. A message with none of
// these ends as "text" and adds no block.
void Bubble::_addContent(QWidget*) {
  const Message& m = _args.message;
  const ChatColors& palette = ChatTheme::chat(this);
  const QColor ink = _mine ? QColor(Qt::white) : palette.onTheirs;
  const TextColors& tc = ChatTheme::of(this).text;
  const QColor meta = _mine ? tc.mineMeta : tc.subtle;
  const bool hasText =
      !m.text.isEmpty() && m.kind != QLatin1String("checklist") && m.kind != QLatin1String("poll");
  const bool localOnly = !m.file && !m.thumb && (m.localPath || m.localBytes);
  const bool header = !_blocks.isEmpty();
  const QMargins pictureGap(0, header ? 6 : 0, 0, 0);
  auto add = [this](QWidget* view, QMargins insets, bool full = false) {
    view->setParent(_frame);
    _blocks.append(Block{view, insets, full});
    return &_blocks.last();
  };
  const QString& kind = m.kind;
  if (kind == QLatin1String("location") || kind == QLatin1String("contact") ||
      kind == QLatin1String("checklist") || kind == QLatin1String("poll")) {
    _content = kind;
    // The place's time lies on the map's dark chip; the other cards lie on the bubble's fill.
    TimeRow* time = _makeTime(nullptr, kind == QLatin1String("location"));
    QWidget* card = nullptr;
    if (kind == QLatin1String("location")) {
      card = new LocationCard(_app, m, time);
    } else if (kind == QLatin1String("contact")) {
      card = new ContactCard(
          _app, m, ink, meta, _mine,
          [this](const Chat& other) {
            if (_args.onOpenChat) _args.onOpenChat(other);
          },
          time);
    } else if (kind == QLatin1String("poll")) {
      card = new PollCard(_app, m, ink, meta, _mine, time);
    } else {
      card = new ChecklistCard(_app, m, ink, meta, _mine, time);
    }
    if (kind == QLatin1String("location"))
      add(card, QMargins(0, header ? 6 : 0, 0, 0));
    else
      add(card, QMargins(kCardInset, header ? 6 : kCardTop, kCardInset, kCardBottom));
  } else if (m.thumb && !m.file) {
    _content = QStringLiteral("thumb");
    auto* label = new QLabel;
    QImage img = QImage::fromData(*m.thumb);
    if (!img.isNull())
      label->setPixmap(QPixmap::fromImage(img.scaledToWidth(kThumbWidth, Qt::SmoothTransformation)));
    Block* b = add(label, QMargins(4, 4, 4, 0));
    b->fixedWidth = kThumbWidth;
    // The height follows the thumbnail's proportions at 230 px: 460 × 300 gives 150. Tall ones
    // stop at 360, and bytes that are no picture leave a box of 120.
    b->fixedHeight = img.isNull()
                         ? 120
                         : std::min(kPictureMaxHeight, img.height() * kThumbWidth / std::max(1, img.width()));
  } else if (m.file && m.file->isImage()) {
    _content = QStringLiteral("photo");
    // Stands in for a picture that cannot be shown, at a fixed size so the bubble keeps a sensible
    // shape.
    auto broken = [](QWidget*, const QString&) -> QWidget* {
      auto* box = new QLabel;
      box->setFixedSize(240, 120);
      box->setAlignment(Qt::AlignCenter);
      box->setPixmap(icons::tinted(QStringLiteral("broken_image"), 32, QColor(150, 150, 150), 2));
      return box;
    };
    auto* view = new FileImageView(app_media::of(_app), *m.file, BoxFit::cover, broken, false, false);
    view->setObjectName(QStringLiteral("picture"));
    view->setCursor(Qt::PointingHandCursor);
    Block* b = add(view, pictureGap, hasText);
    // A negative width tells _measure to take the size from the picture's own hint. With a caption
    // the block is full instead, and the picture spans the column.
    if (!hasText) b->fixedWidth = -1;  // sized from the picture
  } else if (localOnly && kind == QLatin1String("photo")) {
    _content = QStringLiteral("uploading-photo");
    // Half the maximum width within 200 to 280: a maximum of 500 gives 250. The height is
    // constant, so the bubble does not change while the upload runs.
    const int w = std::clamp(int(_args.maxWidth / 2), 200, 280);
    add(new UploadingPhoto(m, w, nullptr), pictureGap);
  } else if (kind == QLatin1String("voice")) {
    _content = QStringLiteral("voice");
    // The player gets the time row when there is no caption. With one, the text's tail carries the
    // time, and a row here would show it twice.
    add(new VoicePlayer(_app, m, _mine, m.text.isEmpty() ? _makeTime(nullptr) : nullptr), {});
  } else if (kind == QLatin1String("video") && (m.file || (localOnly && m.localPath))) {
    _content = QStringLiteral("video");
    // With a caption or a header the video spans the column they share; alone it keeps its own
    // width.
    const bool full = hasText || header;
    add(new VideoBubble(_app, m, false, int(video_bubble::kWidth), !full), pictureGap, full);
  } else if (kind == QLatin1String("call")) {
    _content = QStringLiteral("call");
    // Calls the chat's peer back; a chat without one has nobody to call.
    AppState* app = &_app;
    // The callback holds the app and a copy of the chat, not the bubble, so it does not depend on
    // the bubble's arguments at the time of the call.
    const Chat chat = _args.chat;
    add(new CallCard(m, _mine,
                     [app, chat](bool video) {
                       if (std::optional<User> peer = chat_header::peerOf(*app, chat))
                         detached(app->calls().start(*peer, video));
                     }),
        {});
  } else if (localOnly && kind == QLatin1String("file")) {
    _content = QStringLiteral("uploading-file");
    // A size below 1 leaves the second line empty rather than showing zero bytes.
    add(new FileRow(m.fileName, m.fileSize >= 1 ? i18n::fileSize(m.fileSize) : QString(), _mine, ink, meta,
                    std::make_pair(m.progress, m.failed), nullptr),
        QMargins(10, 10, 12, 0));
  } else if (m.file && track_info::isAudioTrack(m)) {
    _content = QStringLiteral("track");
    TrackList::Options options;
    // As with voice, the track shows the time just when no caption below does.
    options.trailing = m.text.isEmpty() ? _makeTime(nullptr) : nullptr;
    // The row takes the press, so its long press opens the bubble's own menu.
    options.onMenu = [this](const Message&, QPoint at) {
      if (_args.onMenu) _args.onMenu(at);
    };
    add(new TrackList(_app, {m}, _mine, std::min(_args.maxWidth, audio_card::kLoneWidth), ink, meta,
                      std::move(options)),
        QMargins(0, 4, 0, 4));
  } else if (m.file) {
    _content = QStringLiteral("file");
    add(new FileRow(m.file->name, i18n::fileSize(m.file->shownSize()), _mine, ink, meta, std::nullopt,
                    nullptr),
        QMargins(10, 10, 12, 0));
  } else {
    _content = QStringLiteral("text");
  }
}

// Asks for the link's preview and, if one comes, turns the text block into three: text without a
// tail, card, time row. An answer already there is used during the build; otherwise a coroutine
// waits, and the message shows as plain text until then.
void Bubble::_waitPreview(QString link) {
  QFuture<std::optional<LinkPreview>> future = _app.linkPreviewOf(link);
  auto show = [this, link](const std::optional<LinkPreview>& preview) {
    // No preview leaves the bubble as it was built, with the time still in the text's last line.
    if (!preview || !_textTail) return;
    const ChatColors& c = ChatTheme::chat(this);
    const QColor ink = _mine ? QColor(Qt::white) : c.onTheirs;
    const QColor accent = _mine ? QColor(255, 255, 255, 179) : c.accent;
    // The text loses its tail; the card and then the time row follow.
    TimeRow* row = static_cast<TimeRow*>(_textTail->releaseTail());
    // The row moves to the frame before the old text is deleted; as that text's child it would be
    // deleted along with it.
    row->setParent(_frame);
    auto* bare = new TextTail(nullptr, _frame);
    bare->setObjectName(QStringLiteral("text-tail"));
    bare->set(_textTail->text(), QFont(font()), layoutDirection(), _textTail->scale());
    QFont f = font();
    f.setPointSizeF(chat_text::pointsFor(bubble::textPixels(_app, _args.message.text), this));
    bare->set(_textTail->text(), f, layoutDirection(), _textTail->scale());
    bare->setColor(ink);
    bare->setLineHeight(kLineHeight);
    // The text is found by its view, since name, quote and other blocks may come before it. The
    // loop has to stop after the swap: both _textTail and the list have changed by then.
    for (qsizetype i = 0; i < _blocks.size(); ++i) {
      if (_blocks[i].view != _textTail) continue;
      _textTail->deleteLater();
      _textTail->hide();
      _textTail = bare;
      // The bottom inset drops from 7 to 3 because the card follows directly, and the time row
      // below brings the closing margin.
      _blocks[i] = Block{bare, QMargins(12, 7, 12, 3), true};
      _blocks[i].text = true;
      _card = new LinkPreviewCard(*preview, QUrl(link), ink, accent, _mine, _frame);
      _blocks.insert(i + 1, Block{_card, {}, true});
      Block timeBlock{row, QMargins(12, 0, 12, 6)};
      timeBlock.alignRight = true;
      _blocks.insert(i + 2, timeBlock);
      break;
    }
    // The bubble may be visible already, and widgets created now would stay hidden without this.
    bare->show();
    if (_card) _card->show();
    row->show();
    _remeasure();
  };
  if (future.isFinished()) {
    show(future.result());
    return;
  }
  // Taken before waiting. A rebuild or a rebind moves the counter on, which is how the answer is
  // later known to be out of date.
  const Generation::Token generation = _generation.value();
  QPointer<Bubble> self(this);
  // The lambda captures nothing and takes its values as parameters. Parameters are copied into the
  // coroutine's frame, whereas captures would die with this temporary lambda at the first
  // suspension.
  detached([](QPointer<Bubble> self, Generation::Token generation, QFuture<std::optional<LinkPreview>> future,
              std::function<void(const std::optional<LinkPreview>&)> show) -> QCoro::Task<> {
    const std::optional<LinkPreview> preview = co_await future;
    // The first test covers a bubble deleted during the wait, the second one that now shows other
    // content. show uses the bubble's pointer directly, so both must pass first.
    if (!self || !self->_generation.current(generation)) co_return;
    show(preview);
  }(self, generation, future, show));
}

// Works out the boxes of all blocks for one row width. A first pass finds the widest block, which
// sets the column; a second gives each block its final width and height and stacks them. The
// returned reference leads into a small set of slots that later measures reuse, so a caller that
// goes on measuring must copy it.
const Bubble::Placement& Bubble::_measure(int width) const {
  for (const Placement& p : _placements) {
    if (p.width == width) return p;
  }
  const Message& m = _args.message;
  const bool group = _args.chat.type == QLatin1String("group");
  const int slot = group && !_mine ? kAvatarSlot : 0;
  const bool hasReactions = !m.reactions.isEmpty();
  const int inset = hasReactions ? kStripIn : 0;
  // For someone else's message in a group and a row of 400: 400 - 40 - 48 = 312, and with
  // reactions 10 less, 302, unless the maximum width is smaller still.
  const int column = std::max(0, width - slot - kSpacer);
  const double maxW = std::max(0.0, std::min<double>(_args.maxWidth, column - inset));
  const bool videoText = _content == QLatin1String("video") && !m.text.isEmpty();
  // A captioned video holds the box to 200 to 280 px, so a long caption wraps under the video
  // instead of widening the bubble past it.
  const int boxMax = int(videoText ? std::clamp(maxW, 200.0, 280.0) : maxW);
  // A short message with many reactions is widened so that the strip, which sticks out by 10 px,
  // still has a box beneath it.
  const int boxMin = _boxed ? int(std::clamp(Reactions::widthOf(m) - 10, 0.0, _args.maxWidth)) : 0;

  // Widths: the column is as wide as its widest block.
  QList<int> widths;
  // The texts' tails, measured once here.
  QList<QSizeF> tails;
  int colW = 0;
  for (const Block& b : _blocks) {
    const int room = std::max(0, boxMax - b.insets.left() - b.insets.right());
    int w = 0;
    if (b.text) {
      auto* tt = static_cast<TextTail*>(b.view);
      tails.append(tt->tailSize());
      // Rounded up: a fraction lost here would make the last word wrap.
      w = int(std::ceil(tt->measureAt(room, tails.last()).size.width()));
    } else if (b.fixedWidth > 0) {
      w = b.fixedWidth;
    } else if (b.fixedWidth < 0) {
      const QSize hint = b.view->sizeHint();
      // A small picture is widened to 160 px and a large one held to the room. The bounds are
      // adjusted so that the lower never exceeds the upper, which std::clamp requires even with no
      // room left.
      w = std::clamp(hint.width(), std::min(kPictureMinWidth, room), std::max(1, room));
    } else if (b.full &&
               (b.view->objectName() == QLatin1String("picture") || qobject_cast<FileImageView*>(b.view))) {
      w = room;
    } else {
      w = std::min(room, b.view->sizeHint().expandedTo(b.view->minimumSize()).width());
    }
    widths.append(w);
    colW = std::max(colW, w + b.insets.left() + b.insets.right());
  }
  // The reaction width yields to the maximum when both cannot be met, which also keeps the bounds
  // in order for std::clamp.
  colW = std::clamp(colW, std::min(boxMin, boxMax), std::max(boxMax, 0));
  if (!_boxed) colW = std::min(colW, int(maxW));

  int y = 0;
  QList<QRect> rects;
  QList<std::pair<int, QSizeF>> decisions;
  // Counts the text blocks alone, so that tails, filled in the same order by the first pass, stays
  // matched to them.
  qsizetype text = 0;
  for (qsizetype i = 0; i < _blocks.size(); ++i) {
    const Block& b = _blocks[i];
    const int room = std::max(0, colW - b.insets.left() - b.insets.right());
    int w = b.full ? room : std::min(room, widths[i]);
    int h = 0;
    if (b.fixedHeight > 0) {
      h = b.fixedHeight;
    } else if (b.fixedWidth < 0) {
      const QSize hint = b.view->sizeHint();
      // The height keeps the picture's proportions at the width given: a hint of 1200 × 900 at 300
      // px gives 225, and tall pictures stop at 360. The product is 64-bit so that large pictures
      // cannot overflow it.
      h = hint.width() > 0 ? std::min(kPictureMaxHeight, int(qint64(hint.height()) * w / hint.width()))
                           : hint.height();
    } else if (b.text) {
      // The tail's place is decided at the width the text may take, not at
      // the narrower one it was shrunk to: there the narrower measure of the
      // last line can differ from the drawn line.
      auto* tt = static_cast<TextTail*>(b.view);
      const int at = b.full ? w : std::max(0, boxMax - b.insets.left() - b.insets.right());
      decisions.append({at, tails.at(text)});
      const TextTail::Measure decided = tt->decideAt(at, tails.at(text++));
      h = int(std::ceil(decided.size.height()));
      if (!b.full) w = std::min(room, int(std::ceil(decided.size.width())));
    } else if (b.view->hasHeightForWidth()) {
      h = b.view->heightForWidth(w);
    } else {
      h = b.view->sizeHint().expandedTo(b.view->minimumSize()).height();
    }
    y += b.insets.top();
    int x = b.insets.left();
    if (b.alignRight) x = colW - b.insets.right() - w;
    rects.append(QRect(x, y, w, h));
    y += h + b.insets.bottom();
  }
  const int frameH = std::max(y, 1);
  const int frameW = std::max(colW, 1);

  const int top = _args.groupStart ? kGapStart : kGapInside;
  const int stripH = hasReactions ? kStripDown : 0;
  const int retryH = _retry ? _retry->sizeHint().height() + kRetryGap : 0;
  // For the first of a group with reactions and a frame of 60 px: 6 + 18 + 60 = 84, plus the retry
  // line when sending failed.
  const int total = top + stripH + frameH + retryH;
  // The older of the two kept measures makes room.
  Placement& out = _placements[_nextPlacement];
  _nextPlacement = (_nextPlacement + 1) % int(_placements.size());
  out = Placement{width, total, frameW, frameH, top, stripH, inset, slot, std::move(rects), std::move(decisions)};
  return out;
}

// No widget has a width of -1, so the slots no longer match and the next request measures again.
void Bubble::_forgetPlacement() const {
  for (Placement& p : _placements)
    p.width = -1;
}

// Answers the height for a width and, with apply set, also moves the widgets there. It is const
// because heightForWidth needs it, although applying changes the child widgets and the record of
// the last placement.
int Bubble::_place(int width, bool apply) const {
  // A copy: placing the parts may measure again and reuse the slot.
  const Placement placed = _measure(width);
  if (!apply) return placed.total;
  _applied = placed;
  const int total = placed.total, frameW = placed.frameW, frameH = placed.frameH, top = placed.top;
  const int stripH = placed.stripH, inset = placed.inset, slot = placed.slot;
  const QList<QRect>& rects = placed.rects;

  const int columnW = frameW + inset;
  // Mine lies against the right edge: with a row of 400, a frame of 200 and reactions, the column
  // starts at 190 and the frame at 200. The strip then reaches 10 px further left than the frame.
  // Others mirror this from the avatar's slot.
  const int columnX = _mine ? width - columnW : slot;
  const int frameX = columnX + (_mine ? inset : 0);
  const int frameY = top + stripH;
  _frame->setGeometry(frameX, frameY, frameW, frameH);
  // A text's tail goes where this placement decided it: a measure at another
  // width since (a size hint's) decided it for that width.
  qsizetype text = 0;
  for (qsizetype i = 0; i < _blocks.size(); ++i) {
    auto* tt = _blocks[i].text ? static_cast<TextTail*>(_blocks[i].view) : nullptr;
    if (tt && text < placed.decisions.size()) {
      const auto& [at, tail] = placed.decisions.at(text++);
      tt->decideAt(at, tail);
    }
    _blocks[i].view->setGeometry(rects[i]);
    // Comes after setGeometry, so that the tail is placed within the text's new box and not its
    // old one.
    if (tt) tt->placeTail();
  }
  if (_overlayTime) {
    const QSize s = _overlayTime->sizeHint();
    _overlayTime->setGeometry(frameW - 8 - s.width(), frameH - 8 - s.height(), s.width(), s.height());
    // The overlay is no block and so not part of the placement; its size is remembered here for
    // _placedAsMeasured to compare.
    _appliedOverlay = s;
    // The picture below is a sibling in the same frame and would otherwise be able to cover the
    // chip.
    _overlayTime->raise();
  }
  if (_reactions) {
    const QSize s = _reactions->sizeHint();
    const int x = _mine ? columnX : columnX + columnW - s.width();
    _reactions->setGeometry(x, top, s.width(), Reactions::kHeight);
    _reactions->raise();
  }
  // Aligned with the frame's bottom, not the bubble's, so that a retry line underneath does not
  // pull the avatar down.
  if (_avatar) _avatar->setGeometry(0, frameY + frameH - kAvatarSize, kAvatarSize, kAvatarSize);
  if (_retry) {
    const QSize s = _retry->sizeHint();
    _retry->setGeometry(_mine ? width - s.width() : columnX, frameY + frameH + kRetryGap, s.width(),
                        s.height());
  }
  // Pictures follow the frame's corners.
  std::optional<QPainterPath> shape;
  for (const Block& b : _blocks) {
    if (b.fixedWidth < 0 || b.view->objectName() == QLatin1String("picture") ||
        b.view->objectName() == QLatin1String("uploading-photo")) {
      // A parent's painted corners do not clip its children, so the pictures get the shape as a
      // mask. It is made once, when the first picture needs it, and shifted into each picture's
      // own coordinates.
      if (!shape) shape = roundedPath(QRectF(0, 0, frameW, frameH), _radii);
      const QPainterPath local = shape->translated(-b.view->pos());
      b.view->setMask(QRegion(local.toFillPolygon().toPolygon()));
    }
  }
  return total;
}

// Tells whether a fresh measure would move nothing. It takes the placement, the overlay's size and
// the height of the enclosing row all to match. Without a row to check against it answers false,
// and the full route is taken.
bool Bubble::_placedAsMeasured() const {
  if (!_laidOut() || _applied.width != width() || _measure(width()) != _applied) return false;
  if (_overlayTime && _overlayTime->sizeHint() != _appliedOverlay) return false;
  const MessageRow* row = nullptr;
  for (const QWidget* w = parentWidget(); w && !row; w = w->parentWidget())
    row = qobject_cast<const MessageRow*>(w);
  return row && row->isVisible() && row->testAttribute(Qt::WA_Resized) &&
         row->height() == row->heightForWidth(row->width());
}

bool Bubble::_laidOut() const {
  // A bubble built on its own, not yet sized, is placed when it gets its size,
  // not at a window's default one first.
  // A child's first box (100 × 30) is no size it was given.
  return width() > 0 && testAttribute(Qt::WA_Resized);
}

int Bubble::heightForWidth(int width) const {
  return _place(width, false);
}

QSize Bubble::sizeHint() const {
  // The width of a row in which the bubble can reach its maximum with the free space and an avatar
  // slot beside it; the height belongs to that same width.
  const int w = int(_args.maxWidth) + kSpacer + kAvatarSlot;
  return {w, heightForWidth(w)};
}

void Bubble::resizeEvent(QResizeEvent*) {
  _place(width(), true);
}

// Handles requests that reach the bubble itself, while those from the parts inside the frame
// arrive through eventFilter.
bool Bubble::event(QEvent* e) {
  // A part asked for another size: measure anew.
  if (e->type() == QEvent::LayoutRequest) _forgetPlacement();
  return QWidget::event(e);
}

bool Bubble::eventFilter(QObject* watched, QEvent* e) {
  // A part took another size (a card rebuilt after a vote): the bubble and its row follow.
  if (watched == _frame && e->type() == QEvent::LayoutRequest) _remeasure();
  return QWidget::eventFilter(watched, e);
}

// Called when a part's size may have changed. Showing fresh parts makes them ask for layout again,
// so stopping when nothing moved keeps this from setting off another round in the list. Otherwise
// the bubble places itself at once, and the list is told by a posted event, handled after the
// current one.
void Bubble::_remeasure() {
  _forgetPlacement();
  // Parts that ask again for the places they have (as a fresh bubble's do
  // once shown) move nothing, and a row as tall as it measures needs no new measure.
  if (_placedAsMeasured()) return;
  updateGeometry();
  if (_laidOut()) _place(width(), true);
  // The row holding this bubble measures it again.
  if (_args.scroll) QCoreApplication::postEvent(_args.scroll->viewport(), new QEvent(QEvent::LayoutRequest));
}

// A new font means a full build, as the text parts were given theirs when built. A palette event
// that leaves the chat's colours alone just repaints.
void Bubble::changeEvent(QEvent* e) {
  if (e->type() == QEvent::FontChange || e->type() == QEvent::PaletteChange) {
    QWidget::changeEvent(e);
    // Its pieces copied the theme's colours when built: another theme or accent builds them anew.
    if (e->type() == QEvent::FontChange || ChatTheme::chat(this) != _builtColours) {
      _build();
    } else {
      update();
    }
    return;
  }
  QWidget::changeEvent(e);
}

// Gives code outside the frame the two colours that the frame's gradient shows at its edges. It
// has to follow the same line as the frame's paint, from the window's top to its bottom.
std::pair<QColor, QColor> Bubble::gradientAt() const {
  const auto [y, h] = static_cast<BubbleFrame*>(_frame)->place();
  // The colours at the frame's top and bottom along the window-fixed gradient.
  auto at = [h = h](double t) {
    // The position becomes a share of the window's height: a frame 90 px high at 300 in a window
    // of 900 gives about 0.33 and 0.43. Parts scrolled out of the window take the end colours.
    t = std::clamp(t / h, 0.0, 1.0);
    const QColor a = QColor::fromRgba(kGradTop), b = QColor::fromRgba(kGradBottom);
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t);
  };
  return {at(y), at(y + _frame->height())};
}

// A failed message uses the tap for the retry before anything else, so a failed photo does not
// open.
void Bubble::tap() {
  if (_args.message.failed) {
    if (_args.onRetry) _args.onRetry();
    return;
  }
  if (_content == QLatin1String("photo") && _args.onPhoto) _args.onPhoto();
}

// Sends the reaction chosen in the preferences, or the default one when none was chosen. Messages
// with a file, of another kind or without a positive id ignore the double tap.
void Bubble::doubleTap() {
  if (!bubble::acceptsQuickReaction(_args.message)) return;
  reactions::sendQuick(
      _app, _args.message,
      _app.pref<QString>(QString::fromLatin1(reactions::kQuickPref), reactions::kQuickDefault));
}

}  // namespace lk
