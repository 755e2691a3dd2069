/*
 * Turns a chat into a flat model of texts and flags, then lays out, shapes and paints it as a row.
 * The work is done in stages: a cheap layout gives the height and the places of the child widgets,
 * the texts are laid out when first asked for, glyphs are shaped at the first paint, and the
 * painted row is kept as a picture until something it shows changes. Changes to the model, font,
 * theme or width throw away the stages that depend on them, so a new input to the row must be
 * added to the matching check. The archive row at the end follows the same idea with a simpler
 * cache of shaped texts.
 */
#include "home/chat_row.h"

#include <QEnterEvent>
#include <QHash>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/i18n.h"
#include "core/special.h"
#include "core/state.h"
#include "kit/avatar.h"
#include "kit/emoji_font.h"
#include "kit/icons.h"
#include "kit/media.h"
#include "kit/motion_views.h"
#include "kit/paint_memo.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

namespace chat_row {

// Without a last message or a signed-in user the answer is false, so callers need no check of
// their own.
bool isMine(const AppState& app, const Chat& chat) {
  if (!chat.lastMessage) return false;
  const std::optional<User> me = app.me();
  return me && chat.lastMessage->senderId == me->id;
}

// The order of the cases decides. The kinds with a fixed label come first, so a voice message's
// text is not shown, while a video shows its text if it has one. After them come the special
// preview, the text, the photo label, the file's name and, when nothing else fits, the word for a
// file.
QString body(const Message& m) {
  const QString& kind = m.kind;
  if (kind == QLatin1String("voice")) {
    return QStringLiteral("🎤 ") + i18n::tr(QStringLiteral("Voice message")) + QLatin1Char(' ') +
           media::clock(m.duration);
  }
  if (kind == QLatin1String("round"))
    return QStringLiteral("⏺ ") + i18n::tr(QStringLiteral("Video message"));
  if (kind == QLatin1String("video")) {
    return QStringLiteral("🎬 ") + (m.text.isEmpty() ? i18n::tr(QStringLiteral("Video")) : m.text);
  }
  if (kind == QLatin1String("call")) {
    return QStringLiteral("📞 ") + i18n::tr(m.meta.startsWith(QLatin1String("video"))
                                               ? QStringLiteral("Video call")
                                               : QStringLiteral("Voice call"));
  }
  if (std::optional<QString> special = special::specialPreview(m)) return *special;
  if (!m.text.isEmpty()) return m.text;
  if (m.file && m.file->mime.startsWith(QLatin1String("image/"))) {
    return QStringLiteral("🖼 ") + i18n::tr(QStringLiteral("Photo"));
  }
  if (m.file) return QStringLiteral("📎 ") + m.file->name;
  return QStringLiteral("📎 ") + i18n::tr(QStringLiteral("File"));
}

QString preview(const AppState& app, const Chat& chat) {
  if (!chat.lastMessage) return {};
  const Message& m = *chat.lastMessage;
  QString prefix;
  // One's own message is marked as such, except in Saved Messages.
  if (isMine(app, chat) && !chat.isSaved()) {
    prefix = i18n::tr(QStringLiteral("You")) + QStringLiteral(": ");
  } else if (chat.type == QLatin1String("group")) {
    const auto sender = app.users.constFind(m.senderId);
    const QString name = sender == app.users.constEnd() ? QString() : sender->displayName;
    // Only the first word of the sender's name is used, so "Anna Berg" gives "Anna: ". Skipping
    // empty parts keeps a leading blank from yielding an empty name.
    prefix = name.section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty) + QStringLiteral(": ");
  }
  return prefix + body(m);
}

// The checks run from the most to the least urgent: a failed message shows as failed even if it is
// also marked pending.
Delivery delivery(const Chat& chat, bool mine) {
  if (!mine || chat.isSaved() || !chat.lastMessage) return Delivery::none;
  const Message& m = *chat.lastMessage;
  if (m.failed) return Delivery::failed;
  if (m.pending) return Delivery::pending;
  // Negative ids must be settled before the comparison with peerRead below: with peerRead at 0, a
  // message with id -5 would otherwise count as read and get the double check.
  if (m.id < 0) {
    if (!m.flockId.isEmpty()) return m.heard ? Delivery::relayHeard : Delivery::relay;
    return Delivery::none;
  }
  // The peer has read everything up to and including peerRead. With peerRead at 40, message 41
  // gets one check and message 40 gets two.
  return chat.peerRead < m.id ? Delivery::one : Delivery::two;
}

qint64 unread(const Chat& chat) {
  // A negative count is treated as zero, so it can neither show in a badge nor lower a sum.
  return std::max<qint64>(0, chat.unread);
}

// Three outcomes: a number for unread messages, an empty string for a chat only marked as unread,
// which draws a badge without text, and no value for no badge. Callers must tell the empty string
// from the missing value.
std::optional<QString> badge(const Chat& chat) {
  const qint64 n = unread(chat);
  if (n >= 1) return QString::number(n);
  if (chat.markedUnread) return QString();
  return std::nullopt;
}

bool countsUnread(const Chat& chat) {
  // A muted chat is left out here although its row still shows a badge, in the muted colour.
  return !chat.muted && (unread(chat) >= 1 || chat.markedUnread);
}

QString title(const Chat& chat) {
  return chat.isSaved() ? i18n::tr(QStringLiteral("Saved Messages")) : chat.title;
}

QString draft(const AppState& app, const Chat& chat) {
  // The open chat's draft is in front of the user already, so its row goes on showing the last
  // message.
  if (app.openChatId && *app.openChatId == chat.id) return {};
  QString text = app.draftOf(chat.id);
  // The pair goes first: replaced one by one, its two characters would leave two blanks where
  // there was one line break.
  text.replace(QLatin1String("\r\n"), QLatin1String(" "));
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  text.replace(QLatin1Char('\r'), QLatin1Char(' '));
  return text;
}

// Gathers all that the row shows, so the tile can compare two models and do nothing when they are
// equal. What the row needs from the app state must be read here, as the tile keeps no reference
// to it.
Model model(const AppState& app, const Chat& chat, bool selected) {
  Model out;
  out.chatId = chat.id;
  out.title = title(chat);
  std::optional<User> peer = chat.peer;
  if (peer) {
    // The peer stored with the chat may be older than the user map, so the map's entry wins for
    // the picture, the id and the online mark.
    const auto known = app.users.constFind(peer->id);
    if (known != app.users.constEnd()) peer = *known;
  }
  out.avatarName = chat.title;
  // A chat without a peer gets an id derived from its own: chat 5 gives 5 * 7 + 3 = 38.
  out.avatarId = peer ? peer->id : chat.id * 7 + 3;
  out.picture = peer && peer->avatarFile ? peer->avatarFile : chat.avatarFile;
  out.online = peer && peer->online;
  out.saved = chat.isSaved();
  out.secret = chat.secret;
  out.group = chat.type == QLatin1String("group");
  out.broadcast = chat.broadcast;
  // Muted wins over silent when both are set.
  out.mute = chat.muted ? Mute::muted : chat.silent ? Mute::silent : Mute::none;
  const bool mine = isMine(app, chat);
  out.delivery = delivery(chat, mine);
  if (chat.lastMessage) out.time = i18n::shortStamp(chat.lastMessage->createdAt);
  out.typingNames = app.typingNames(chat.id);
  if (!out.typingNames.isEmpty()) {
    // In a group the first person typing is named; elsewhere the word alone is enough.
    out.typing = out.group ? out.typingNames.first() + QLatin1Char(' ') + i18n::tr(QStringLiteral("typing…"))
                           : i18n::tr(QStringLiteral("typing…"));
  }
  out.draft = draft(app, chat);
  out.preview = preview(app, chat);
  out.badge = badge(chat);
  out.badgeMuted = chat.muted;
  out.pin = chat.pinned;
  if (app.pref<bool>(QStringLiteral("folderTags"), false)) {
    for (const ChatFolder& f : app.folders) {
      // Folders are taken in their own order, and those that match after kMaxTags is reached are
      // left out.
      if (out.tags.size() >= kMaxTags) break;
      if (f.matches(chat)) out.tags.append(f.name);
    }
  }
  out.selected = selected;
  return out;
}

// Sums the real counts, muted chats included. A chat that is only marked unread adds nothing.
qint64 archiveUnread(const QList<const Chat*>& archived) {
  qint64 sum = 0;
  for (const Chat* c : archived)
    sum += unread(*c);
  return sum;
}

}  // namespace chat_row

namespace {

using namespace chat_row;

// Row marks that have no asset icon, drawn as strokes.
enum class Glyph { padlock, megaphone, people, speakerOff, clock, error, relay };

void drawGlyph(QPainter& p, const QRectF& box, Glyph g, const QColor& color, bool solid = false) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const double s = std::min(box.width(), box.height());
  const QPointF c = box.center();
  QPen pen(color, std::max(1.2, s * 0.11), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // Glyph points are given as fractions of the shorter side, measured from the centre: in a box of
  // 16, at(0.25, 0) lies 4 pixels to the right of the middle. The shapes therefore scale with the
  // box and stay centred in one that is not square.
  const auto at = [&](double x, double y) { return QPointF(c.x() + x * s, c.y() + y * s); };
  switch (g) {
    case Glyph::padlock: {
      p.setBrush(color);
      p.setPen(Qt::NoPen);
      p.drawRoundedRect(QRectF(at(-0.36, -0.05), at(0.36, 0.44)), s * 0.08, s * 0.08);
      p.setBrush(Qt::NoBrush);
      p.setPen(pen);
      // Qt counts arc angles in sixteenths of a degree, so 180 * 16 is a half turn, here the upper
      // half from the right side to the left.
      p.drawArc(QRectF(at(-0.22, -0.42), at(0.22, 0.06)), 0, 180 * 16);
      p.drawLine(at(-0.22, -0.18), at(-0.22, -0.05));
      p.drawLine(at(0.22, -0.18), at(0.22, -0.05));
      break;
    }
    case Glyph::megaphone: {
      QPainterPath path;
      path.moveTo(at(-0.4, -0.12));
      path.lineTo(at(0.3, -0.4));
      path.lineTo(at(0.3, 0.4));
      path.lineTo(at(-0.4, 0.12));
      path.closeSubpath();
      p.drawPath(path);
      p.drawLine(at(-0.22, 0.14), at(-0.12, 0.42));
      break;
    }
    case Glyph::people: {
      p.drawEllipse(at(-0.12, -0.18), s * 0.15, s * 0.15);
      p.drawArc(QRectF(at(-0.42, 0.05), at(0.18, 0.65)), 0, 180 * 16);
      p.drawEllipse(at(0.24, -0.14), s * 0.11, s * 0.11);
      p.drawArc(QRectF(at(0.06, 0.08), at(0.46, 0.5)), 0, 110 * 16);
      break;
    }
    case Glyph::speakerOff: {
      QPainterPath path;
      path.moveTo(at(-0.42, -0.14));
      path.lineTo(at(-0.2, -0.14));
      path.lineTo(at(0.08, -0.38));
      path.lineTo(at(0.08, 0.38));
      path.lineTo(at(-0.2, 0.14));
      path.lineTo(at(-0.42, 0.14));
      path.closeSubpath();
      p.drawPath(path);
      p.drawLine(at(-0.42, -0.42), at(0.42, 0.42));
      break;
    }
    case Glyph::clock: {
      p.drawEllipse(c, s * 0.4, s * 0.4);
      p.drawLine(c, at(0, -0.24));
      p.drawLine(c, at(0.17, 0.1));
      break;
    }
    case Glyph::error: {
      p.setBrush(color);
      p.setPen(Qt::NoPen);
      p.drawEllipse(c, s * 0.44, s * 0.44);
      p.setPen(QPen(Qt::white, std::max(1.4, s * 0.12), Qt::SolidLine, Qt::RoundCap));
      p.drawLine(at(0, -0.22), at(0, 0.06));
      p.drawPoint(at(0, 0.22));
      break;
    }
    case Glyph::relay: {
      if (solid) p.setBrush(color);
      p.drawEllipse(c, s * 0.14, s * 0.14);
      p.setBrush(Qt::NoBrush);
      // The brush is set for the end dot and cleared after it, so each pass starts with an empty
      // brush; solid alone decides whether the dots are filled.
      for (const QPointF& end : {at(0, -0.4), at(0.36, 0.24), at(-0.36, 0.24)}) {
        p.drawLine(c, end);
        if (solid) p.setBrush(color);
        p.drawEllipse(end, s * 0.08, s * 0.08);
        p.setBrush(Qt::NoBrush);
      }
      break;
    }
  }
  p.restore();
}

QFont sized(const QWidget* w, double px, int weight) {
  QFont f = w->font();
  // Pixel sizes may be fractions, and the font takes whole pixels, so they are rounded to the
  // nearest.
  f.setPixelSize(int(std::lround(px)));
  f.setWeight(QFont::Weight(weight));
  return f;
}

QColor withAlpha(QColor c, double a) {
  // Scales the alpha the colour already has rather than replacing it: 0.5 faded by 0.16 gives
  // 0.08.
  c.setAlphaF(float(c.alphaF() * a));
  return c;
}

}  // namespace

// ---- ChatBadge

ChatBadge::ChatBadge(QString text, QColor fill, QColor ink, QWidget* parent)
    : QWidget(parent), _text(std::move(text)), _fill(fill), _ink(ink) {
  // Presses pass through to the tile below, so a tap on the badge opens the chat like a tap
  // anywhere else on the row.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  resize(sizeHint());
}

QSize ChatBadge::sizeHint() const {
  const QFontMetrics fm(sized(this, kBadgeTextSize, QFont::Bold));
  // Short texts, and the empty one of a marked chat, share the minimum width; longer counts widen
  // the badge by their own advance plus padding on both sides.
  return QSize(std::max(kBadgeMinWidth, fm.horizontalAdvance(_text) + 2 * kBadgePad), kBadgeHeight);
}

void ChatBadge::set(const QString& text, QColor fill, QColor ink) {
  if (text == _text && fill == _fill && ink == _ink) return;
  if (text != _text) {
    // Only the text decides the glyphs, so a change of colour alone repaints with the shaped line
    // that is kept. The new size is only announced here; the tile resizes the holder of the badge
    // itself.
    _text = text;
    _shapedFor = {};
    updateGeometry();
  }
  _fill = fill;
  _ink = ink;
  update();
}

void ChatBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(_fill);
  const QRectF r(rect());
  p.drawRoundedRect(r, std::min(kBadgeRadius, r.height() / 2), std::min(kBadgeRadius, r.height() / 2));
  if (_text.isEmpty()) return;
  // The line is shaped for one size and used again until the size, the text, the font or the
  // direction changes.
  if (_shapedFor != size()) {
    _shaped = ShapedLine::shape(_text, QFont(sized(this, kBadgeTextSize, QFont::Bold), this), r,
                                Qt::AlignCenter, layoutDirection());
    _shapedFor = size();
  }
  p.setPen(_ink);
  _shaped.draw(p);
}

void ChatBadge::changeEvent(QEvent* event) {
  // A default QSize is invalid and so equals no real size, which forces the next paint to shape
  // the text again.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) _shapedFor = {};
  QWidget::changeEvent(event);
}

// ---- ChatTile

struct ChatTile::Layout {
  // Starts at -1, which matches no real width, so an untouched layout is not taken for a computed
  // one.
  int width = -1;
  QString title;
  QRectF titleBox;
  QList<std::pair<QString, QRectF>> tags;
  QRectF padlock, group, mute, delivery, time, pin;
  QRectF dots;
  QString typing;
  QRectF typingBox;
  QList<QString> lines;  // preview or draft lines as shown
  QList<QRectF> lineBoxes;
  // The lines the wrap shaped as painted, where shaping them alone gives the same glyphs.
  QList<std::optional<ShapedLine>> lineShapes;
  int draftPrefix = 0;  // characters of "Draft: " at the start of the first line
  QRectF badge;
  int height = 0;
  // The texts and marks are laid out too, not only the height and the children's places.
  bool texts = false;
  // The texts as painted, shaped at the first paint after a change.
  bool shaped = false;
  quint64 stamp = 0;  // tells one shaped layout from another
  ShapedLine titleText, timeText, typingText, draftText;
  QList<ShapedLine> tagTexts;
  QList<ShapedLine> lineTexts;
};

ChatTile::ChatTile(MediaSource* source, Model model, OnTap onTap, OnMenu onMenu, QWidget* parent)
    : QWidget(parent),
      _source(source),
      _model(std::move(model)),
      _onTap(std::move(onTap)),
      _onMenu(std::move(onMenu)),
      _layout(std::make_unique<Layout>()),
      _longPress(this) {
  setObjectName(QStringLiteral("chatTile"));
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  _longPress.setSingleShot(true);
  // A press held long enough opens the menu. Setting _held and clearing _pressed first makes the
  // release that follows count as no tap.
  connect(&_longPress, &Timer::timeout, this, [this] {
    if (!_pressed) return;
    _held = true;
    _pressed = false;
    update();
    if (_onMenu) _onMenu(mapToGlobal(_pressAt));
  });
  rebuildAvatar();
  // The badge must exist before the layout is computed: the layout reads its size to place it and
  // to see what room the texts have left.
  rebuildBadge();
  relayout();
}

// Defined here because destroying the unique_ptr to Layout needs the complete type, which the
// header does not have.
ChatTile::~ChatTile() = default;

void ChatTile::setModel(Model model) {
  if (model == _model) return;
  // These comparisons need the old model, so they come before the move below.
  const bool avatarChanged = model.avatarName != _model.avatarName || model.avatarId != _model.avatarId ||
                             model.picture != _model.picture || model.online != _model.online ||
                             model.saved != _model.saved;
  const bool badgeChanged = model.badge != _model.badge || model.badgeMuted != _model.badgeMuted ||
                            model.selected != _model.selected;
  const bool heightChanged = model.twoLines() != _model.twoLines();
  _model = std::move(model);
  // The spare layout was computed from the old model; kept, it would be taken over by the next
  // relayout of the same width.
  _spare.reset();
  if (avatarChanged) rebuildAvatar();
  if (badgeChanged) rebuildBadge();
  relayout();
  if (heightChanged) updateGeometry();
  update();
}

void ChatTile::rebind(Model model) {
  // Without the stop, a press begun on the former chat could open the menu for the one now shown.
  _longPress.stop();
  if (_hover || _pressed || _held) update();
  _hover = _pressed = _held = false;
  // Another chat's badge comes in as it is, not popping as a change of count:
  // the badge shown takes its text at once, unless it is still switching.
  if (_badge && model.badge != _model.badge && (!model.badge || _badge->leaving())) {
    delete _badge;
    _badge = nullptr;
  }
  // Tells rebuildBadge, which setModel calls, to swap the badge's text in place instead of
  // animating it. It must be cleared again, so that later changes of the same chat's count
  // animate.
  _rebinding = true;
  setModel(std::move(model));
  _rebinding = false;
}

void ChatTile::setLine(bool line) {
  _line = line;
  update();
}

ChatTile::Inks ChatTile::inks(const Theme& theme) const {
  // A selected row is filled with the accent, so its texts and marks turn white, the secondary
  // ones slightly faded.
  if (_model.selected) return {Qt::white, withAlpha(Qt::white, kSelectedSecondary), Qt::white};
  return {QColor::fromRgba(theme.scheme.onSurface), theme.chat.subtle, theme.chat.accent};
}

QColor ChatTile::inkColor() const {
  return inks(ChatTheme::of(this)).ink;
}

QColor ChatTile::secondaryColor() const {
  return inks(ChatTheme::of(this)).secondary;
}

QColor ChatTile::markColor() const {
  return inks(ChatTheme::of(this)).mark;
}

QString ChatTile::shownTitle() const {
  return laidOut().title;
}

QStringList ChatTile::shownPreview() const {
  return laidOut().lines;
}

// Shapes the texts if no paint has done so yet. A draft's prefix is shaped as a line of its own
// and is not among these runs.
QList<QGlyphRun> ChatTile::previewGlyphs() const {
  Layout& l = laidOut();
  if (!l.shaped) shape(l);
  QList<QGlyphRun> runs;
  for (const ShapedLine& line : std::as_const(l.lineTexts))
    runs.append(line.runs);
  return runs;
}

QList<emoji_paint::Placed> ChatTile::previewPictures() const {
  Layout& l = laidOut();
  if (!l.shaped) shape(l);
  QList<emoji_paint::Placed> out;
  for (const ShapedLine& line : std::as_const(l.lineTexts)) {
    for (const emoji_paint::Placed& e : line.emoji)
      out.append({e.emoji, line.origin + e.at});
  }
  return out;
}

ChatTile::Layout& ChatTile::laidOut() const {
  // The cheap layout is replaced by a full one of the same width when the texts are first needed.
  // Rows that are only measured are thus spared the cost of eliding and wrapping.
  if (!_layout->texts) *_layout = compute(_layout->width, true);
  return *_layout;
}

ChatBadge* ChatTile::badgeWidget() const {
  return _badge ? qobject_cast<ChatBadge*>(_badge->child()) : nullptr;
}

void ChatTile::rebuildAvatar() {
  // The avatar widget is made once and then told of changes, so that it is not replaced each time
  // the model changes.
  if (_avatar) {
    _avatar->setPerson(_model.avatarName, _model.avatarId, _model.picture, _model.online, _model.saved);
    return;
  }
  _avatar = new Avatar(_source, _model.avatarName, _model.avatarId, _model.picture, kAvatar, _model.online,
                       _model.saved, this);
  _avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
  _avatar->show();
  placeChildren();
}

void ChatTile::rebuildBadge() {
  if (!_model.badge) {
    delete _badge;
    _badge = nullptr;
    return;
  }
  const bool made = !_badge;
  if (made) {
    _badge = new PopSwitch(this);
    _badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    _badge->show();
  }
  const ChatColors& colors = ChatTheme::chat(this);
  // The muted colour applies only to an unselected row; on a selected one the badge turns white
  // with accent text, since an accent fill would vanish against the row.
  QColor fill = _model.badgeMuted ? QColor::fromRgba(ChatTheme::of(this).scheme.outline) : colors.accent;
  QColor ink = Qt::white;
  if (_model.selected) {
    fill = Qt::white;
    ink = colors.accentBase;
  }
  auto* shown = _rebinding && !made && !_badge->leaving() ? qobject_cast<ChatBadge*>(_badge->child()) : nullptr;
  if (shown) {
    // Sized first: a hidden row gets no resize event to lay the badge out by.
    shown->set(*_model.badge, fill, ink);
    _badge->resize(shown->sizeHint());
    _badge->setKeyNow(*_model.badge);
    return;
  }
  auto* b = new ChatBadge(*_model.badge, fill, ink);
  // The text serves as the key by which PopSwitch tells one badge from the next.
  _badge->setChild(b, *_model.badge);
  _badge->resize(b->sizeHint());
  // A badge made now keeps its own size until the layout that follows places
  // it: the kept layout's place was for the badge before it.
  if (!made) placeChildren();
}

int ChatTile::contentLeft() const {
  return kRowInsetH + kPadL + kAvatar + kAvatarGap;
}

int ChatTile::firstLineHeight() const {
  // Every layout asks; rows share their font: its height is kept while it stays.
  thread_local std::optional<QFont> kept;
  thread_local int height = 0;
  const QFont font = sized(this, kTitleSize, QFont::DemiBold);
  if (!kept || *kept != font) {
    kept = font;
    height = QFontMetrics(font).height();
  }
  // With a small font the line is still nearly as tall as the badge, short of it by 2 pixels.
  return std::max(height, kBadgeHeight - 2);
}

void ChatTile::relayout() {
  // Before the tile has been given a width, 360 stands in so that there is a height to report.
  const int w = width() > 0 ? width() : 360;
  // A parent layout asks for the height at a width before it applies that width. The layout
  // computed for that question is taken over here instead of being computed twice.
  if (_spare && _spare->width == w) {
    _layout = std::move(_spare);
  } else {
    *_layout = compute(w, false);
  }
  // Used or not, the spare goes: it was left empty by the move, or it belongs to another width.
  _spare.reset();
  syncDots();
  placeChildren();
}

namespace {

// The lines (up to kPreviewLines) the layout's text takes wrapped at a word
// boundary or anywhere in lines of width, as the row wraps its preview;
// spans, when given, gets each line's start and length and more whether
// text goes on past them.
int wrapIn(QTextLayout& tl, double width, QList<std::pair<int, int>>* spans = nullptr, bool* more = nullptr) {
  QTextOption opt;
  opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  tl.setTextOption(opt);
  tl.beginLayout();
  int lines = 0;
  while (lines < kPreviewLines) {
    QTextLine line = tl.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    if (spans) spans->append({line.textStart(), line.textLength()});
    ++lines;
  }
  // One more line is asked for after the limit: if the layout can still make one, text remains
  // that the row does not show. If the text ran out earlier, this gives false.
  if (more) *more = tl.createLine().isValid();
  tl.endLayout();
  return lines;
}

// The same count for a text in a font.
int wrap(const QString& text, const QFont& font, double width) {
  const emoji_font::Clusters emoji = emoji_font::clusters(text);
  // Laid out from the shown form of the text with the emoji's formats, as the row itself does, so
  // that the count agrees with what gets drawn.
  QTextLayout tl(emoji.shown, font);
  if (!emoji.isEmpty()) tl.setFormats(emoji.formats(font));
  return wrapIn(tl, width);
}

// Whether a wrapped preview line's glyphs are those its text shaped alone
// gets: a left-to-right text of scripts that shape alike in any context, and
// a line that ends at a blank or at the text's end, holding no break or tab.
bool shapesAlone(const QString& text, int start, int length) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    // Right-to-left and joining scripts begin at U+0590, so text from there on is refused. Let
    // through are U+2010 to U+2027, the common dashes, quotes, bullet and ellipsis. The line
    // separator, U+2028, falls just outside, so a text with line breaks is refused as well.
    if (u >= 0x0590 && !(u >= 0x2010 && u <= 0x2027)) return false;
  }
  for (int i = start; i < start + length; ++i) {
    const char16_t u = text.at(i).unicode();
    if (u < 0x20 || u == 0x7f || u == 0xad || (u >= 0x80 && u < 0xa0)) return false;
  }
  // In "Hello world" cut after six characters, the line ends at the blank and passes. Cut after
  // three, it would end between two letters that may shape differently together, and fails.
  return length > 0 && (start + length == text.size() || text.at(start + length - 1) == QLatin1Char(' '));
}

// The shaped widths of the words of recent previews, in one font: most words
// come again, and shaping is most of what measuring a text costs.
struct KeptWidths {
  std::optional<QFont> font;
  // Valid for the one font above; a change of font empties it.
  QHash<QString, double> widths;
  // The font's line height.
  double height = 0;
};
constexpr qsizetype kKeptWords = 4096;
// How far a font's kerning may move a word against the blank beside it, in
// line heights.
constexpr double kKernSlack = 0.25;

struct RunsWidth {
  // The true width lies within slack of this, on either side, unless partial is set.
  double width = 0;
  double slack = 0;
  // Runs not measured before were left out of width (shapeNew false).
  bool partial = false;
};

// The text's width as the sum of its words' and blanks' runs, each shaped
// alone; and how far that may be off: kerning across a run's end. Without
// shapeNew, runs not met before are left out rather than shaped.
RunsWidth runsWidth(const QString& text, const QFont& font, bool shapeNew) {
  thread_local KeptWidths kept;
  // Fonts compare on all they were asked with: cheaper than their keys.
  if (!kept.font || *kept.font != font || kept.widths.size() >= kKeptWords) {
    // Another font or a full store empties it at once; no track is kept of which words are old.
    // The limit is checked on entry, so a single text may go past it.
    kept.font = font;
    kept.widths.clear();
    kept.height = QFontMetricsF(font).height();
  }
  const QFontMetricsF fm(font);
  double sum = 0;
  int joins = 0;
  bool partial = false;
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n;) {
    const bool blank = text.at(i) == QLatin1Char(' ');
    qsizetype j = i + 1;
    // A run is a stretch of blanks or a stretch of anything else: "ab  cd" splits into "ab", two
    // blanks and "cd".
    while (j < n && (text.at(j) == QLatin1Char(' ')) == blank)
      ++j;
    // Looked up without a copy; a run measured for the first time is kept as a copy of its own.
    const QString run = QString::fromRawData(text.constData() + i, j - i);
    auto it = kept.widths.constFind(run);
    if (it == kept.widths.cend() && shapeNew) {
      // The lookup string points into text without owning it; stored as a key, it would dangle
      // once text is gone.
      const QString own(run.constData(), run.size());
      it = kept.widths.insert(own, fm.horizontalAdvance(own));
    }
    if (it != kept.widths.cend()) {
      sum += *it;
    } else {
      partial = true;
    }
    if (i > 0) ++joins;
    i = j;
  }
  // Each seam between runs may be off by a quarter of a line height: three runs have two seams, so
  // at a height of 20 the slack is 10.
  return {sum, joins * kKernSlack * kept.height, partial};
}

// The same count, told by the text's width alone where it decides it: a
// text narrower than the line takes one; one wider than it, with a blank
// inside to break at and none at its end, more than one.
int wrappedLines(const QString& text, const QFont& font, double width) {
  // Emoji drawn in the colour font take its widths, not the text font's.
  const bool plain = !text.isEmpty() && !text.contains(QChar::LineSeparator) &&
                     !text.contains(QChar::ParagraphSeparator) && !text.contains(QLatin1Char('\t')) &&
                     !emoji_font::mayHold(text);
  if (plain) {
    // A blank at the very start does not count as a place to break, and blanks at the end may hang
    // past the line without starting a new one, so neither proves a second line.
    const bool breaks = !text.back().isSpace() && text.indexOf(QLatin1Char(' '), 1) > 0;
    RunsWidth runs = runsWidth(text, font, false);
    // The runs met before already pass the line: the new ones, shaped at the
    // paint, only make the text wider.
    if (runs.partial && runs.width - runs.slack > width + 1 && breaks) return kPreviewLines;
    // With a line of 200 and a slack of 10, a sum of up to 189 is certain to fit on one line and
    // one above 211 is certain not to. What lies between is left to the real wrap below, as are
    // texts that have nowhere to break.
    if (runs.partial) runs = runsWidth(text, font, true);
    if (runs.width + runs.slack <= width - 1) return 1;
    if (runs.width - runs.slack > width + 1 && breaks) return kPreviewLines;
  }
  return wrap(text, font, width);
}

}  // namespace

// Without texts it works out only what the height and the child widgets need. Both modes must
// arrive at the same height, since a row measured in the cheap mode is later painted from the full
// one.
ChatTile::Layout ChatTile::compute(int w, bool texts) const {
  Layout l;
  l.width = w;
  l.texts = texts;
  const int left = contentLeft();
  const int right = w - kRowInsetH - kPadR;
  const int top = kRowInsetV + kPadV;
  const int h1 = firstLineHeight();
  const double mid = top + h1 / 2.0;

  // Right end of the first line, laid out from the right.
  double x = right;
  // With a second line the badge and the pin move down to it; otherwise they take the right end of
  // the first. In both places the badge wins over the pin.
  const bool twoLines = _model.twoLines();
  const QSize badgeSize = _badge ? _badge->size() : QSize();
  if (!twoLines) {
    if (_model.badge) {
      l.badge = QRectF(x - badgeSize.width(), mid - badgeSize.height() / 2.0, badgeSize.width(),
                       badgeSize.height());
      x -= badgeSize.width() + kMarkGap;
    } else if (_model.pin) {
      l.pin = QRectF(x - kPin, mid - kPin / 2.0, kPin, kPin);
      x -= kPin + kMarkGap;
    }
  }
  if (texts) {
    if (!_model.time.isEmpty()) {
      const QFont tf = sized(this, kTimeSize, QFont::Normal);
      const int tw = QFontMetrics(tf).horizontalAdvance(_model.time);
      // Each mark is placed against x, and x then moves left past it. With x at 340 and a time 30
      // wide, the time covers 310 to 340, and the next mark ends at 310 less the gap.
      l.time = QRectF(x - tw, top, tw, h1);
      x -= tw + kMarkGap;
    }
    if (_model.delivery != Delivery::none) {
      const int size = _model.delivery == Delivery::two ? kDoubleCheck : kCheck;
      l.delivery = QRectF(x - size, mid - size / 2.0, size, size);
      x -= size + kMarkGap;
    }
    if (_model.mute != Mute::none) {
      l.mute = QRectF(x - kMuteIcon, mid - kMuteIcon / 2.0, kMuteIcon, kMuteIcon);
      x -= kMuteIcon + kMarkGap;
    }
    // Tags sit after the title; measure them first.
    const QFont tagFont = sized(this, kTagSize, QFont::DemiBold);
    const QFontMetrics tagFm(tagFont);
    double tagsWidth = 0;
    QList<double> tagWidths;
    for (const QString& t : _model.tags) {
      // The extra 10 pixels leave 5 on each side of the tag's text.
      const double tw = tagFm.horizontalAdvance(t) + 10;
      tagWidths.append(tw);
      tagsWidth += tw + kMarkGap;
    }
    // Left part.
    double lx = left;
    if (_model.secret) {
      l.padlock = QRectF(lx, mid - kPadlock / 2.0, kPadlock, kPadlock);
      lx += kPadlock + kMarkGap;
    }
    if (_model.group) {
      l.group = QRectF(lx, mid - kGroupIcon / 2.0, kGroupIcon, kGroupIcon);
      lx += kGroupIcon + kMarkGap;
    }
    QFont titleFont = sized(this, kTitleSize, QFont::DemiBold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, kTitleSpacing);
    const QFontMetrics titleFm(titleFont);
    // The title gets what the marks and tags leave. On a narrow row that can fall below zero,
    // hence the floor.
    const double room = std::max(0.0, x - lx - tagsWidth);
    QString shown = _model.title;
    shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    l.title = titleFm.elidedText(shown, Qt::ElideRight, int(room));
    // The width of the text as cut, not of its box, so the tags follow right after a short title
    // instead of standing at the far end.
    const double titleWidth = std::min(room, double(titleFm.horizontalAdvance(l.title)));
    l.titleBox = QRectF(lx, top, room, h1);
    double tx = lx + titleWidth + kMarkGap;
    for (int i = 0; i < _model.tags.size(); ++i) {
      const double th = tagFm.height() + 2;
      l.tags.append({_model.tags[i], QRectF(tx, mid - th / 2, tagWidths[i], th)});
      tx += tagWidths[i] + kMarkGap;
    }
  }

  // Second line.
  int height = top + h1;
  if (twoLines) {
    const double y2 = top + h1 + kLineGap;
    double r2 = right;
    // The mark's width is taken off every preview line, not just the last, so the text wraps in a
    // plain rectangle beside it.
    if (_model.badge) {
      r2 -= badgeSize.width() + kMarkGap;
    } else if (_model.pin) {
      r2 -= kPin + kMarkGap;
    }
    const QFont pf = sized(this, kPreviewSize, QFont::Normal);
    const double lineH = std::round(kPreviewSize * kPreviewLineHeight);
    double bottom = y2;
    // Typing takes the place of the draft and the preview and fills one line, so the row may
    // become lower while someone types.
    if (!_model.typing.isEmpty()) {
      // Three dots and two gaps of 0.9 of a dot, plus 2 pixels to spare. A dot size of 4 would
      // give 12 + 7.2, cut to 19, and so a box 21 wide and 8 high.
      const QSize ds(int(3 * kDotsSize + 2 * 0.9 * kDotsSize) + 2, kDotsSize * 2);
      l.dots = QRectF(left, y2 + (lineH - ds.height()) / 2, ds.width(), ds.height());
      const double tx2 = l.dots.right() + kDotsGap;
      if (texts)
        l.typing = QFontMetricsF(pf).elidedText(_model.typing, Qt::ElideRight, std::max(0.0, r2 - tx2));
      l.typingBox = QRectF(tx2, y2, std::max(0.0, r2 - tx2), lineH);
      bottom = y2 + lineH;
    } else {
      QString text;
      if (!_model.draft.isEmpty()) {
        const QString prefix = i18n::tr(QStringLiteral("Draft")) + QStringLiteral(": ");
        // Counted here so that shape can split the prefix off again and give it its own colour.
        l.draftPrefix = int(prefix.size());
        text = prefix + _model.draft;
      } else {
        text = _model.preview;
      }
      // QTextLayout starts a new line at a line separator, not at a newline. The pair goes first,
      // or its carriage return would be left in the text.
      text.replace(QLatin1String("\r\n"), QString(QChar::LineSeparator));
      text.replace(QLatin1Char('\n'), QChar::LineSeparator);
      // Laid out as shown; each line drawn from its part of the text.
      const emoji_font::Clusters emoji = emoji_font::clusters(text);
      const QString full = text;
      text = emoji.shown;
      // Positions from the wrap refer to the shown text, which may differ in length where it holds
      // emoji; toText maps them back to the original. A negative length means up to the end.
      const auto partOf = [&](int start, int length) {
        const int from = emoji.toText(start);
        return full.mid(from, length < 0 ? -1 : emoji.toText(start + length) - from);
      };
      const double lineWidth = std::max(1.0, r2 - left);
      int lines = 0;
      if (texts) {
        QList<std::pair<int, int>> spans;
        bool more = false;
        QTextLayout tl(text, pf);
        if (!emoji.isEmpty()) tl.setFormats(emoji.formats(pf));
        // Its glyphs kept past the layout: the lines shown as wrapped are drawn with them.
        tl.setCacheEnabled(true);
        lines = wrapIn(tl, lineWidth, &spans, &more);
        const QFontMetricsF pfm(pf);
        const bool ltr = layoutDirection() == Qt::LeftToRight;
        for (int i = 0; i < spans.size(); ++i) {
          QString part = partOf(spans[i].first, spans[i].second);
          const bool last = i == spans.size() - 1;
          const QRectF box(left, y2 + i * lineH, lineWidth, lineH);
          // A line shown as wrapped keeps the wrap's glyphs: it is not shaped again to paint.
          const bool own = ltr && !(last && more) && !(i == 0 && l.draftPrefix > 0) &&
                           shapesAlone(text, spans[i].first, spans[i].second);
          // Shaped anew instead are a last line that gets an ellipsis, a first line that starts
          // with the draft prefix, and lines whose glyphs could differ when shaped alone. The list
          // stays in step with lines by holding an empty entry for those.
          l.lineShapes.append(own ? std::optional(ShapedLine::ofLine(
                                        tl, i, box, Qt::AlignLeft | Qt::AlignVCenter, Qt::LeftToRight, emoji))
                                  : std::nullopt);
          if (last && more) {
            // The last line takes all of the remaining text, flattened to one line, and is then
            // cut to the width.
            part = partOf(spans[i].first, -1);
            part.replace(QChar::LineSeparator, QLatin1Char(' '));
            part = pfm.elidedText(part, Qt::ElideRight, lineWidth);
            // The remaining text can fit once its breaks are blanks: where two lines are shown,
            // "a", "b" and "c" on three lines leave "b c", which needs no cut but still gets the
            // ellipsis to show that it is shortened.
            if (!part.endsWith(QChar(0x2026))) part += QChar(0x2026);
          }
          // A wrapped line can include the separator that ended it, which is not part of what is
          // drawn.
          while (part.endsWith(QChar::LineSeparator))
            part.chop(1);
          l.lines.append(part);
          l.lineBoxes.append(box);
        }
      } else {
        lines = wrappedLines(full, pf, lineWidth);
      }
      // An empty preview still takes up one line, so such rows do not shrink.
      bottom = y2 + lineH * std::max(1, lines);
    }
    height = int(std::ceil(bottom));
    if (_model.badge) {
      // The badge stands at the bottom of the text, while the pin below is centred on the last
      // line.
      const double by = bottom - badgeSize.height();
      l.badge = QRectF(right - badgeSize.width(), by, badgeSize.width(), badgeSize.height());
    } else if (_model.pin) {
      l.pin = QRectF(right - kPin, bottom - lineH / 2 - kPin / 2.0, kPin, kPin);
    }
  }
  const int avatarBottom = top + kAvatar;
  // A row is at least as tall as its avatar with the padding around it; longer text makes it
  // taller.
  l.height = std::max(height, avatarBottom) + kPadV + kRowInsetV;
  return l;
}

void ChatTile::syncDots() {
  if (!_model.typing.isEmpty()) {
    const ChatColors& colors = ChatTheme::chat(this);
    if (!_dots) {
      _dots = new TypingDots(_model.selected ? QColor(Qt::white) : colors.accent, kDotsSize, this);
      _dots->setAttribute(Qt::WA_TransparentForMouseEvents);
      _dots->show();
    }
  } else if (_dots) {
    delete _dots;
    // The null pointer is what tells the next call that the dots have to be made again.
    _dots = nullptr;
  }
}

void ChatTile::placeChildren() {
  const int h = _layout->height > 0 ? _layout->height : height();
  if (_avatar) {
    const int top = kRowInsetV + kPadV;
    // Centred in the row, but not placed higher than the top padding.
    const int avatarTop = std::max(top, (h - kAvatar) / 2);
    _avatar->setGeometry(kRowInsetH + kPadL, avatarTop, kAvatar, kAvatar);
  }
  if (_badge && !_layout->badge.isNull()) _badge->setGeometry(_layout->badge.toAlignedRect());
  if (_dots && !_layout->dots.isNull()) {
    // The dots keep the size they ask for themselves and are centred vertically in the box the
    // layout set aside.
    const QSize s = _dots->sizeHint();
    _dots->setGeometry(int(_layout->dots.x()), int(_layout->dots.center().y() - s.height() / 2.0), s.width(),
                       s.height());
  }
}

QSize ChatTile::sizeHint() const {
  return QSize(320, heightForWidth(width() > 0 ? width() : 320));
}

QSize ChatTile::minimumSizeHint() const {
  return QSize(contentLeft() + 40, kAvatar + 2 * (kPadV + kRowInsetV));
}

int ChatTile::heightForWidth(int width) const {
  if (width == _layout->width) return _layout->height;
  // An answer for another width is kept aside, as the current layout still describes the row on
  // screen. Asking twice for the same width costs nothing more.
  if (!_spare || _spare->width != width) _spare = std::make_unique<Layout>(compute(width, false));
  return _spare->height;
}

void ChatTile::resizeEvent(QResizeEvent*) {
  // The layout depends on the width alone, so a change of height does not compute it again.
  if (width() != _layout->width) relayout();
  placeChildren();
}

void ChatTile::moveEvent(QMoveEvent*) {
  // Whether the row may paint opaquely depends on where it stands, so each move checks it again.
  syncOpaque();
}

void ChatTile::setGround(Ground ground) {
  _ground = std::move(ground);
  // Checked at once because the paint calls _ground whenever the opaque attribute is set; without
  // a ground the attribute must be off.
  syncOpaque();
  update();
}

void ChatTile::syncOpaque() {
  // Moved aside, the row leaves what it uncovers to blend into its edge.
  bool opaque = _ground && pos().x() == 0;
  // Cut by an ancestor's mask (the card's round corners), what shows of it
  // blends with what lies outside: left as it was.
  QRect r = rect();
  for (const QWidget* w = this; opaque && !w->isWindow() && w->parentWidget(); w = w->parentWidget()) {
    const QWidget* parent = w->parentWidget();
    // The visible part of the row is carried up through the ancestors, moved into each parent's
    // coordinates and clipped to it. Only what is still visible there is held against that
    // parent's mask.
    r = r.translated(w->pos()) & parent->rect();
    if (r.isEmpty()) break;
    const QRegion mask = parent->mask();
    if (!mask.isEmpty() && !(QRegion(r) - mask).isEmpty()) opaque = false;
  }
  if (opaque != testAttribute(Qt::WA_OpaquePaintEvent)) setAttribute(Qt::WA_OpaquePaintEvent, opaque);
}

bool ChatTile::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
      // The badge gets its colours when it is made or set, so a new theme has to be handed to it.
      rebuildBadge();
      if (_dots) {
        // The dots are given their colour when made, so they are dropped here and relayout makes
        // them again in the new one.
        delete _dots;
        _dots = nullptr;
      }
      _spare.reset();
      relayout();
      break;
    case QEvent::FontChange:
    case QEvent::LayoutDirectionChange:
      // The spare was measured with the old font or direction and must not be taken over by the
      // relayout below.
      _spare.reset();
      relayout();
      update();
      break;
    default:
      break;
  }
  return QWidget::event(event);
}

// Turns the layout's texts into glyphs placed in their boxes. It needs a layout computed with
// texts; the colours are left to the paint, so a change of colour does not shape anything again.
void ChatTile::shape(Layout& l) const {
  const Qt::LayoutDirection direction = layoutDirection();
  const auto line = [&](const QString& text, const QFont& font, const QRectF& box, int flags) {
    return ShapedLine::shape(text, QFont(font, this), box, flags | Qt::TextSingleLine, direction);
  };
  QFont titleFont = sized(this, kTitleSize, QFont::DemiBold);
  titleFont.setLetterSpacing(QFont::AbsoluteSpacing, kTitleSpacing);
  l.titleText = line(l.title, titleFont, l.titleBox, Qt::AlignLeft | Qt::AlignVCenter);
  const QFont tagFont = sized(this, kTagSize, QFont::DemiBold);
  l.tagTexts.clear();
  for (const auto& [text, box] : l.tags)
    l.tagTexts.append(line(text, tagFont, box, Qt::AlignCenter));
  l.timeText = l.time.isNull() ? ShapedLine()
                               : line(_model.time, sized(this, kTimeSize, QFont::Normal), l.time,
                                      Qt::AlignRight | Qt::AlignVCenter);
  const QFont pf = sized(this, kPreviewSize, QFont::Normal);
  l.typingText = line(l.typing, pf, l.typingBox, Qt::AlignLeft | Qt::AlignVCenter);
  l.draftText = {};
  l.lineTexts.clear();
  for (int i = 0; i < l.lines.size(); ++i) {
    QString text = l.lines[i];
    QRectF box = l.lineBoxes[i];
    // The prefix is drawn in another colour, so it is a line of its own, and the rest starts where
    // it ends: with the box at 70 and a prefix 40 wide, the draft's text starts at 110.
    if (i == 0 && l.draftPrefix > 0) {
      const QString prefix = text.left(l.draftPrefix);
      l.draftText = line(prefix, pf, box, Qt::AlignLeft | Qt::AlignVCenter);
      box.setLeft(box.left() + QFontMetricsF(pf).horizontalAdvance(prefix));
      text = text.mid(l.draftPrefix);
    }
    if (i < l.lineShapes.size() && l.lineShapes[i]) {
      l.lineTexts.append(*l.lineShapes[i]);
      continue;
    }
    l.lineTexts.append(line(text, pf, box, Qt::AlignLeft | Qt::AlignVCenter));
  }
  // Shared by all tiles and raised before use, so the first stamp is 1. A new picture holds 0 and
  // is therefore stale at its first paint.
  static quint64 shapes = 0;
  l.stamp = ++shapes;
  l.shaped = true;
}

// The kept picture of the row together with the state it was painted in. Whatever paintRow reads
// beyond the layout has to be recorded here, or a change to it would go on showing the old
// picture.
struct ChatTile::Picture {
  PlainPicture kept;
  quint64 layout = 0;
  Colors colors;
  bool hover = false;
  bool pressed = false;
  bool line = false;
};

void ChatTile::paintEvent(QPaintEvent* event) {
  Layout& l = laidOut();
  if (!l.shaped) shape(l);
  QPainter p(this);
  // The theme is looked up once: the lookup climbs the widget tree.
  const Theme& theme = ChatTheme::of(this);
  const Colors colors{theme.chat.accentBase, theme.chat.subtle, theme.chat.border,
                      QColor::fromRgba(theme.dark() ? widgets::kDangerDark : widgets::kDangerLight),
                      inks(theme)};
  Picture& picture = _picture ? *_picture : *(_picture = std::make_unique<Picture>());
  const bool stale = picture.layout != l.stamp || !(picture.colors == colors) || picture.hover != _hover ||
                     picture.pressed != _pressed || picture.line != _line;
  const QRect box = event->rect() & rect();
  // Used to paint into the kept picture instead of the widget, so the painter is first given the
  // widget's font, pen and direction.
  const auto draw = [this, &colors](QPainter& q) {
    initPainter(&q);
    q.setLayoutDirection(layoutDirection());
    paintRow(q, colors);
  };
  // Opaque, the row lies over pixels not painted this time: its ground is known, not read.
  const std::optional<QColor> ground =
      testAttribute(Qt::WA_OpaquePaintEvent) ? std::optional(_ground(theme)) : std::nullopt;
  const bool kept =
      ground ? picture.kept.paintOver(p, ground->rgba(), box, size(), devicePixelRatioF(), stale, draw)
             : picture.kept.paint(p, box, size(), devicePixelRatioF(), stale, draw);
  if (!kept) {
    // An opaque widget gets no background from Qt, so the ground has to be filled before the row
    // is painted straight onto the widget.
    if (ground) p.fillRect(box, *ground);
    paintRow(p, colors);
    return;
  }
  // Recorded only when a picture was kept. After a direct paint the old values stay, so they do
  // not claim a picture that was not made.
  picture.layout = l.stamp;
  picture.colors = colors;
  picture.hover = _hover;
  picture.pressed = _pressed;
  picture.line = _line;
}

void ChatTile::hideEvent(QHideEvent* event) {
  // A kept row off screen holds no picture.
  _picture.reset();
  QWidget::hideEvent(event);
}

// Reads the layout as it is and computes nothing; paintEvent has laid out and shaped the texts
// before it gets here.
void ChatTile::paintRow(QPainter& p, const Colors& colors) const {
  const Layout& l = *_layout;
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF row = QRectF(rect()).adjusted(kRowInsetH, kRowInsetV, -kRowInsetH, -kRowInsetV);
  // Selection hides hover and press as well as the dividing line, as its fill covers the row.
  if (_model.selected) {
    p.setPen(Qt::NoPen);
    p.setBrush(colors.accentBase);
    p.drawRoundedRect(row, kRadius, kRadius);
  } else if (_pressed || _hover) {
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(colors.subtle, _pressed ? 0.16 : 0.07));
    p.drawRoundedRect(row, kRadius, kRadius);
  }
  if (_line && !_model.selected) {
    p.setPen(QPen(colors.border, 0.5));
    // Half a pixel thick and centred a quarter above the bottom edge, so the whole stroke lies
    // inside the row.
    p.drawLine(QPointF(kLineIndent, height() - 0.25), QPointF(width(), height() - 0.25));
  }
  const auto [ink, secondary, mark] = colors.inks;

  if (!l.padlock.isNull())
    drawGlyph(p, l.padlock, Glyph::padlock,
              _model.selected ? QColor(Qt::white) : QColor::fromRgba(kSecretGreen));
  if (!l.group.isNull()) drawGlyph(p, l.group, _model.broadcast ? Glyph::megaphone : Glyph::people, ink);

  p.setPen(ink);
  l.titleText.draw(p);

  for (int i = 0; i < l.tags.size(); ++i) {
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(mark, kTagFill));
    p.drawRoundedRect(l.tags[i].second, 5, 5);
    p.setPen(mark);
    l.tagTexts[i].draw(p);
  }
  if (!l.mute.isNull()) {
    if (_model.mute == Mute::muted) {
      icons::paint(p, l.mute, QStringLiteral("mute"), kMuteIcon, secondary);
    } else {
      drawGlyph(p, l.mute, Glyph::speakerOff, secondary);
    }
  }
  if (!l.delivery.isNull()) {
    switch (_model.delivery) {
      case Delivery::failed:
        drawGlyph(p, l.delivery, Glyph::error, colors.danger);
        break;
      case Delivery::pending:
        drawGlyph(p, l.delivery, Glyph::clock, mark);
        break;
      case Delivery::relay:
      case Delivery::relayHeard:
        drawGlyph(p, l.delivery, Glyph::relay, mark, _model.delivery == Delivery::relayHeard);
        break;
      case Delivery::one:
        icons::paint(p, l.delivery, QStringLiteral("check"), kCheck, mark);
        break;
      case Delivery::two:
        icons::paint(p, l.delivery, QStringLiteral("double_check"), kDoubleCheck, mark);
        break;
      case Delivery::none:
        break;
    }
  }
  if (!l.time.isNull()) {
    p.setPen(secondary);
    l.timeText.draw(p);
  }
  if (!l.pin.isNull()) icons::paint(p, l.pin, QStringLiteral("pin"), kPin, secondary);

  if (!l.typing.isEmpty()) {
    p.setPen(mark);
    l.typingText.draw(p);
  }
  if (l.draftPrefix > 0 && !l.lines.isEmpty()) {
    // The prefix has the danger colour, except on a selected row, where it is white like the other
    // texts.
    p.setPen(_model.selected ? QColor(Qt::white) : colors.danger);
    l.draftText.draw(p);
  }
  p.setPen(secondary);
  for (const ShapedLine& text : l.lineTexts)
    text.draw(p);
}

void ChatTile::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) {
    event->accept();
    // The right button opens the menu on the press itself, without waiting for a release.
    if (_onMenu) _onMenu(event->globalPosition().toPoint());
    return;
  }
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  _pressed = true;
  _held = false;
  _pressAt = event->position().toPoint();
  _longPress.start(std::chrono::milliseconds(300));
  update();
}

void ChatTile::mouseMoveEvent(QMouseEvent* event) {
  // The distance is the sum of both axes: 10 across and 9 down make 19 and cancel the press.
  // Smaller movements still count as a tap or a hold.
  if (_pressed && (event->position().toPoint() - _pressAt).manhattanLength() > 18) {
    _pressed = false;
    _longPress.stop();
    update();
  }
  QWidget::mouseMoveEvent(event);
}

void ChatTile::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  _longPress.stop();
  // A hold has already cleared _pressed and set _held, so letting go after the menu came up does
  // not open the chat as well.
  const bool tap = _pressed && !_held && rect().contains(event->position().toPoint());
  _pressed = false;
  update();
  // Called last, when the tile's own state is settled, since the callback may do as it likes with
  // the list.
  if (tap && _onTap) _onTap();
}

void ChatTile::enterEvent(QEnterEvent*) {
  _hover = true;
  update();
}

void ChatTile::leaveEvent(QEvent*) {
  _hover = false;
  _pressed = false;
  _longPress.stop();
  update();
}

// ---- ArchiveRow

ArchiveRow::ArchiveRow(const QList<const Chat*>& archived, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), _onTap(std::move(onTap)) {
  setObjectName(QStringLiteral("archiveRow"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setArchived(archived);
}

void ArchiveRow::setArchived(const QList<const Chat*>& archived) {
  QStringList titles;
  titles.reserve(archived.size());
  for (const Chat* c : archived)
    titles.append(title(*c));
  // The titles are copied into the function, so the row keeps no pointers to the chats it was
  // given.
  setArchived(titles.size(), [titles](qsizetype i) { return titles.value(i); }, archiveUnread(archived));
}

void ArchiveRow::setArchived(qsizetype count, TitleAt titleAt, qint64 unread) {
  _titles = count;
  _titleAt = std::move(titleAt);
  _count = unread;
  // The count takes room from the subtitle, so both are shaped anew even if only one of them
  // changed.
  _shaped.reset();
  update();
}

// Joins every title, however many there are; painting uses subtitleFor, which stops early.
QString ArchiveRow::subtitle() const {
  QStringList titles;
  titles.reserve(_titles);
  for (qsizetype i = 0; i < _titles; ++i)
    titles.append(_titleAt(i));
  return titles.join(QStringLiteral(", "));
}

QString ArchiveRow::subtitleFor(const QFontMetrics& fm, int width) const {
  // Eliding reads the text up to the width; the titles are joined well past
  // it, then one more, so that what it keeps is shaped as in the whole text.
  const QString separator = QStringLiteral(", ");
  const int sepWidth = fm.horizontalAdvance(separator);
  // For a width of 200 titles are joined until they measure more than 401, and one more is added
  // after that.
  const int reach = 2 * width + 1;
  QString out;
  int joined = 0;
  bool past = false;
  // A text of several variants (split by U+009C) is elided whole.
  bool whole = false;
  for (qsizetype i = 0; i < _titles; ++i) {
    QString t = _titleAt(i);
    whole = whole || t.contains(QChar(0x9c));
    t.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (i > 0) out += separator;
    out += t;
    // Once a title holds that character, measuring stops and the remaining titles are joined too.
    if (whole) continue;
    if (past) break;
    joined += fm.horizontalAdvance(t) + (i > 0 ? sepWidth : 0);
    past = joined > reach;
  }
  return out;
}

QString ArchiveRow::countText() const {
  // A count of zero gives an empty text, and with it shaped makes no pill and leaves its room to
  // the texts.
  return _count > 0 ? QString::number(_count) : QString();
}

QSize ArchiveRow::sizeHint() const {
  return QSize(320, kAvatar + 2 * kPadV + 2 * kRowInsetV);
}

void ArchiveRow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    _pressed = true;
    update();
  }
}

void ArchiveRow::mouseReleaseEvent(QMouseEvent* event) {
  const bool tap =
      _pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  _pressed = false;
  update();
  if (tap && _onTap) _onTap();
}

void ArchiveRow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) _shaped.reset();
  QWidget::changeEvent(event);
}

const ArchiveRow::Shaped& ArchiveRow::shaped() {
  // The texts are kept for one size. A change of content, font or direction drops them, so here
  // only the size is left to compare.
  if (_shaped && _shaped->size == size()) return *_shaped;
  _shaped = Shaped();
  Shaped& s = *_shaped;
  s.size = size();
  const Qt::LayoutDirection direction = layoutDirection();
  const QRectF row = QRectF(rect()).adjusted(kInsetH, kRowInsetV, -kInsetH, -kRowInsetV);
  const double left = row.left() + kPadL + kAvatar + kAvatarGap;
  double right = row.right() - kPadR;
  const QString count = countText();
  if (!count.isEmpty()) {
    const QFont cf = sized(this, kCountSize, QFont::Bold);
    const int w = std::max(kBadgeMinWidth, QFontMetrics(cf).horizontalAdvance(count) + 2 * kBadgePad);
    s.pill = QRectF(right - w, height() / 2.0 - 11, w, 22);
    s.count = ShapedLine::shape(count, QFont(cf, this), s.pill, Qt::AlignCenter, direction);
    // The texts end short of the pill; without one they reach to the row's padding.
    right = s.pill.left() - kMarkGap;
  }
  const QFont tf = sized(this, kTitleSize, QFont::DemiBold);
  const QFont sf = sized(this, kSubtitleSize, QFont::Normal);
  const QFontMetrics tfm(tf), sfm(sf);
  const double total = tfm.height() + kLineGap + sfm.height();
  // Title and subtitle are centred as one block: heights of 18 and 16 with a gap of 2 make 36,
  // which in a row of 72 starts at 18.
  const double top = (height() - total) / 2.0;
  s.title = ShapedLine::shape(i18n::tr(QStringLiteral("Archive")), QFont(tf, this),
                              QRectF(left, top, right - left, tfm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                              direction);
  // Kept from going below zero, as a very narrow row can leave the texts no room.
  const int width = int(std::max(0.0, right - left));
  s.subtitle = ShapedLine::shape(sfm.elidedText(subtitleFor(sfm, width), Qt::ElideRight, width),
                                 QFont(sf, this),
                                 QRectF(left, top + tfm.height() + kLineGap, right - left, sfm.height()),
                                 Qt::AlignLeft | Qt::AlignVCenter, direction);
  return s;
}

void ArchiveRow::paintEvent(QPaintEvent*) {
  const Shaped& texts = shaped();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Theme& theme = ChatTheme::of(this);
  const QColor secondary = theme.chat.subtle;
  const QRectF row = QRectF(rect()).adjusted(kInsetH, kRowInsetV, -kInsetH, -kRowInsetV);
  if (_pressed) {
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(secondary, 0.16));
    p.drawRoundedRect(row, kRadius, kRadius);
  }
  const QRectF circle(row.left() + kPadL, (height() - kAvatar) / 2.0, kAvatar, kAvatar);
  p.setPen(Qt::NoPen);
  p.setBrush(withAlpha(secondary, kBadgeFill));
  p.drawEllipse(circle);
  icons::paint(p, circle, QStringLiteral("archive"), kIconSize, secondary);

  // The pill's box is null when there is no count, and then neither the pill nor its number is
  // drawn.
  if (!texts.pill.isNull()) {
    p.setBrush(withAlpha(secondary, kCountFill));
    p.drawRoundedRect(texts.pill, 11, 11);
    p.setPen(Qt::white);
    texts.count.draw(p);
  }
  p.setPen(QColor::fromRgba(theme.scheme.onSurface));
  texts.title.draw(p);
  p.setPen(secondary);
  texts.subtitle.draw(p);
}

}  // namespace lk
