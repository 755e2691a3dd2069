/*
 * Turns one chat's messages, held oldest first, into the rows of a virtual list whose index 0 lies
 * at the bottom, and keeps those rows in step with the data. A message position becomes a spec and
 * a string key, the spec becomes a widget, and a printed fingerprint of what the row shows is
 * stored under the key. On a later sync the prints are compared: an equal print leaves the row
 * alone, a change of day or grouping flags in a bubble is applied in place, and other differences
 * rebuild the row. The map from message id to row key, filled as rows are built, is what
 * highlighting, the floating day chip and jumps to a message use to find a widget. Keys must be
 * set before rows are refreshed, and the jump coroutine checks that the view still exists after it
 * has waited.
 */
#include "conversation/message_list.h"

#include <QDateTime>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <tuple>

#include "base/clock.h"
#include "base/i18n.h"
#include "conversation/bubble.h"
#include "conversation/chat.h"
#include "conversation/chat_header.h"
#include "conversation/selection.h"
#include "core/chat_order.h"
#include "core/state.h"
#include "core/track_info.h"
#include "kit/fill_picture.h"
#include "kit/motion_views.h"
#include "kit/recent.h"
#include "kit/skeleton.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "media/album.h"
#include "media/video_bubble.h"
#include "music/audio_card.h"

namespace lk {

namespace message_list {

namespace {

// Key prefixes, each followed by a message id. None of the four begins another, so indexOfKey may
// settle on the first one that matches.
const QString kIn = QStringLiteral("in");
const QString kAlbum = QStringLiteral("album");
const QString kTracks = QStringLiteral("tracks");
const QString kGap = QStringLiteral("gap");

// A prefix and an id in one allocation: the list makes one key a message.
VirtualList::Key keyOf(const QString& prefix, qint64 id) {
  // The longest qint64, the lowest negative one, takes 20 characters with its sign, so the
  // conversion cannot run out of room and its error code is left unread.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, id);
  const qsizetype count = end - digits;
  VirtualList::Key key(prefix.size() + count, Qt::Uninitialized);
  QChar* out = std::copy(prefix.cbegin(), prefix.cend(), key.data());
  for (qsizetype i = 0; i < count; ++i)
    out[i] = QLatin1Char(digits[i]);
  return key;
}
// An exclusive limit on code points: six pass, seven do not. Joiners and variation selectors count
// too, so one joined emoji can use up several.
constexpr int kEmojiMax = 7;

}  // namespace

bool sameDay(qint64 a, qint64 b) {
  return i18n::sameDay(a, b);
}

// Describes the row at position p, which must lie inside the list. A run of grouped messages is
// one visible row at its newest position: with a run at 4 to 6, positions 4 and 5 give empty specs
// with gap keys, and 6 gives the album or tracks spec keyed by the id at 4.
ItemSpec itemAt(const QList<Message>& list, int p, qint64 me, std::optional<qint64> highlight,
                std::optional<qint64> unreadAnchor) {
  ItemSpec s;
  s.position = p;
  const auto [first, last] = album::albumRun(list, p);
  s.first = first;
  s.last = last;
  const Message& own = list.at(p);
  // An empty spec leaves early with its position, range and key filled in; _buildItem still needs
  // its last to find the row that draws the run.
  if (first < last && p != last) {
    s.kind = ItemSpec::Kind::empty;
    s.key = keyOf(kGap, own.id);
    return s;
  }
  const Message& m = list.at(first);
  const Message* prev = first >= 1 ? &list.at(first - 1) : nullptr;
  const Message* next = last < list.size() - 1 ? &list.at(last + 1) : nullptr;
  // The first message loaded has nothing before it and so starts a day. The next line relies on
  // this: when newDay is false, prev is not null.
  s.newDay = !prev || !sameDay(prev->createdAt, m.createdAt);
  s.joinsPrev = !s.newDay && prev->senderId == m.senderId && m.createdAt - prev->createdAt < kJoinMs;
  // The day last: each look-up of a local date reads the time zone again.
  s.joinsNext = next && next->senderId == m.senderId && next->createdAt - m.createdAt < kJoinMs &&
                sameDay(next->createdAt, m.createdAt);
  s.mine = m.senderId == me;
  // A highlight or unread anchor on a hidden member of a run has to show on the run's one visible
  // row, so the whole range is searched.
  for (int i = first; i <= last; ++i) {
    const qint64 id = list.at(i).id;
    if (highlight && *highlight == id) s.highlighted = true;
    if (unreadAnchor && *unreadAnchor == id) s.unread = true;
  }
  if (first < last) {
    const bool tracks = track_info::isAudioTrack(m);
    s.kind = tracks ? ItemSpec::Kind::tracks : ItemSpec::Kind::album;
    s.key = keyOf(tracks ? kTracks : kAlbum, m.id);
  } else {
    s.kind = ItemSpec::Kind::bubble;
    s.key = keyOf(kIn, m.id);
  }
  return s;
}

// Index 1 is the newest message and index n the oldest, with the pads at 0 and n + 1. In a list of
// 5, index 2 is position 3. Indexes beyond either end give the pad of that end.
VirtualList::Key keyAt(const QList<Message>& list, int index) {
  const int n = int(list.size());
  if (index <= 0) return kBottomPad;
  if (index > n) return kTopPad;
  const int p = n - index;
  const auto [first, last] = album::albumRun(list, p);
  if (first == last) return keyOf(kIn, list.at(p).id);
  // The run is drawn at its newest message; the others are empty.
  if (p != last) return keyOf(kGap, list.at(p).id);
  const Message& head = list.at(first);
  return keyOf(track_info::isAudioTrack(head) ? kTracks : kAlbum, head.id);
}

// The inverse of keyAt, with -1 for a key that no longer names a row. The pads are matched first,
// as their keys are not built from a prefix and an id.
int indexOfKey(const QList<Message>& list, const VirtualList::Key& key) {
  const int n = int(list.size());
  if (key == kBottomPad) return 0;
  if (key == kTopPad) return n + 1;
  for (const QString* prefix : {&kIn, &kGap, &kAlbum, &kTracks}) {
    if (!key.startsWith(*prefix)) continue;
    bool ok = false;
    const qint64 id = QStringView(key).mid(prefix->size()).toLongLong(&ok);
    if (!ok) return -1;
    int p = int(chat_order::find(list, id));
    if (p < 0) return -1;
    // A run is keyed by its oldest message and drawn at its newest.
    if (prefix == &kAlbum || prefix == &kTracks) p = album::albumRun(list, p).second;
    const int index = n - p;
    // The message may still exist while its row has changed its nature. Once message 7 has joined
    // an album, "in7" still finds its position, but keyAt now answers another key there, so the
    // old one is refused.
    return keyAt(list, index) == key ? index : -1;
  }
  return -1;
}

// Counts back from the newest: with 10 messages and 3 unread the anchor is the message at position
// 7. There is none when fewer messages are loaded than are unread, or when the message found is
// the user's own.
std::optional<qint64> unreadAnchorOf(const QList<Message>& list, qint64 unread, qint64 me) {
  if (unread <= 0 || list.size() < unread) return std::nullopt;
  const Message& m = list.at(list.size() - unread);
  if (m.senderId == me) return std::nullopt;
  return m.id;
}

// Tells whether a message should enter animated. The answer yes is remembered by id, so later
// calls for that id agree even after kFreshMs has passed.
bool fresh(ChatViewState& s, const Message& m, bool mine, qint64 now) {
  if (s.freshIds.contains(m.id)) return true;
  bool yes = m.createdAt > s.openedAt && now - m.createdAt < kFreshMs;
  // An own message counts as new only under a negative id; with an id of zero or more it is at
  // rest, unless that id was already remembered above.
  if (mine && m.id >= 0) yes = false;
  if (yes) s.freshIds.insert(m.id);
  return yes;
}

// Walks from the newest message back and stops at the first id not above awayFrom, so the cost
// follows the number of newer messages and not the length of the list. Own messages are passed
// over without being counted.
int newBelow(const QList<Message>& list, const ChatViewState& s, qint64 me) {
  if (!s.away || !s.awayFrom) return 0;
  int count = 0;
  for (auto it = list.crbegin(); it != list.crend() && it->id > *s.awayFrom; ++it) {
    if (it->senderId != me) ++count;
  }
  return count;
}

QString badgeText(int count) {
  return count > kBadgeMax ? QStringLiteral("99+") : QString::number(count);
}

// Spaces are dropped before the test, so emoji set apart by blanks or line breaks still qualify,
// while a text of nothing but spaces does not.
bool onlyEmoji(const QString& text) {
  QString bare;
  bare.reserve(text.size());
  for (const QChar c : text) {
    if (!c.isSpace()) bare.append(c);
  }
  if (bare.isEmpty()) return false;
  // Counted in code points, not in UTF-16 units: an emoji stored as a surrogate pair is one here
  // but two in the string's size.
  if (bare.toUcs4().size() >= kEmojiMax) return false;
  static const QRegularExpression pattern(
      QStringLiteral("^(\\p{Extended_Pictographic}|\\p{Emoji_Component}|\\x{200D}|\\x{FE0F})+$"),
      QRegularExpression::UseUnicodePropertiesOption);
  // Unicode gives the digits, # and * the Emoji_Component property, as they can begin keycap
  // emoji. Without this second test a plain "123" would pass as emoji.
  static const QRegularExpression digits(QStringLiteral("[0-9#*]"));
  return pattern.match(bare).hasMatch() && !digits.match(bare).hasMatch();
}

// Keeps the order of the list. The test for an id above 0 is the same as the one in _bubbleArgs,
// which gives a photo its tap handler.
QList<Message> picturesOf(const QList<Message>& list) {
  QList<Message> out;
  for (const Message& m : list) {
    if (m.kind == QLatin1String("photo") && m.id > 0 && m.file &&
        m.file->mime.startsWith(QLatin1String("image/")))
      out.append(m);
  }
  return out;
}

}  // namespace message_list

// --- Small views -------------------------------------------------------------

namespace {

constexpr int kChipPadH = 12;
constexpr int kChipPadV = 4;
constexpr int kChipFont = 13;
constexpr double kHighlightAlpha = 0.22;

QFont chipFont(const QWidget* w, int px, QFont::Weight weight) {
  QFont f = w->font();
  f.setPixelSize(px);
  f.setWeight(weight);
  return f;
}

// The height of a message view at a width, through the list's wrappers.
int contentHeight(const QWidget* content, int width) {
  // The wrappers are peeled off by recursion until a view is found that can answer for itself. A
  // view without height-for-width falls back on its size hint, and a missing view or an invalid
  // hint counts as 0.
  if (!content) return 0;
  if (auto* pick = qobject_cast<const Pickable*>(content)) return pick->heightForWidth(width);
  if (auto* appear = qobject_cast<const AppearIn*>(content)) return contentHeight(appear->child(), width);
  if (auto* swipe = qobject_cast<const SwipeToReply*>(content)) return contentHeight(swipe->bubble(), width);
  if (content->hasHeightForWidth()) return content->heightForWidth(width);
  const QSize hint = content->sizeHint();
  return hint.isValid() ? hint.height() : 0;
}

}  // namespace

DayChip::DayChip(const QString& text, bool spaced, QWidget* parent)
    : QWidget(parent), _text(text), _spaced(spaced) {
  setObjectName(QStringLiteral("dayChip"));
}

// The early return spares a new layout for an unchanged text. A changed one can alter the width,
// so the geometry is announced as well as the repaint.
void DayChip::setText(const QString& text) {
  if (text == _text) return;
  _text = text;
  updateGeometry();
  update();
}

// Measured again only when the font or the text differs from those of the last measure, as both
// the layout and each paint ask for it. A spaced chip adds kSpace above and below the pill to its
// height.
QSize DayChip::sizeHint() const {
  const QFont font = chipFont(this, kChipFont, QFont::DemiBold);
  if (_hint.isValid() && font == _hintFont && _text == _hintText) return _hint;
  const QFontMetrics fm(font);
  const int h = fm.height() + 2 * kChipPadV;
  _hint = QSize(fm.horizontalAdvance(_text) + 2 * kChipPadH, h + (_spaced ? 2 * kSpace : 0));
  _hintFont = font;
  _hintText = _text;
  return _hint;
}

void DayChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QSize hint = sizeHint();
  // Takes the spacing off again, so the pill keeps the same height whether the chip is spaced or
  // not; spacing only moves it down by kSpace.
  const int h = hint.height() - (_spaced ? 2 * kSpace : 0);
  const QRectF box((width() - hint.width()) / 2.0, _spaced ? kSpace : 0, hint.width(), h);
  const QColor chip = ChatTheme::chat(this).chip;
  // The painted area is one pixel larger than the pill on each side, which leaves room for its
  // smoothed edges.
  _plate.paint(p, box.adjusted(-1, -1, 1, 1), chip, [&](QPainter& pp) {
    pp.setRenderHint(QPainter::Antialiasing);
    pp.setPen(Qt::NoPen);
    pp.setBrush(chip);
    pp.drawRoundedRect(box, kRadius, kRadius);
  });
  p.setPen(Qt::white);
  p.setFont(chipFont(this, kChipFont, QFont::DemiBold));
  _line.draw(p, box, Qt::AlignCenter, _text);
}

UnreadBar::UnreadBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("unreadBar"));
}

void UnreadBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect strip(0, kAbove, width(), kHeight);
  p.fillRect(strip, ChatTheme::chat(this).chip);
  p.setPen(Qt::white);
  p.setFont(chipFont(this, kChipFont, QFont::Medium));
  p.drawText(strip, Qt::AlignCenter, i18n::tr(QStringLiteral("Unread messages")));
}

// Stacks an optional day chip, an optional unread bar and the content from top to bottom. The
// content becomes a child of the row and is deleted with it; null is allowed and is filled in
// later through setContent.
MessageRow::MessageRow(const QString& day, bool unread, QWidget* content, bool highlighted, QWidget* parent)
    : QWidget(parent), _content(content), _lit(highlighted) {
  setObjectName(QStringLiteral("messageRow"));
  if (!day.isEmpty()) _chip = new DayChip(day, true, this);
  if (unread) _bar = new UnreadBar(this);
  if (_content && _content->parentWidget() != this) _content->setParent(this);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void MessageRow::setContent(QWidget* content) {
  _content = content;
  if (_content && _content->parentWidget() != this) _content->setParent(this);
  updateGeometry();
  // Unsized, the row places it when the list gives it its box.
  if (testAttribute(Qt::WA_Resized)) place();
}

// From here on the pick area is what the row measures and places, in the content's stead. The
// content pointer stays as it was, so content() still answers the message view.
void MessageRow::setPick(Pickable* pick) {
  _pick = pick;
  place();
}

void MessageRow::setDay(const QString& day) {
  // Nothing to do when the row already matches: no day and no chip, or a chip with this very text.
  if (day.isEmpty() == !_chip && (!_chip || _chip->text() == day)) return;
  if (day.isEmpty()) {
    // The member is cleared as part of the deletion, so place() below does not reach a dead chip.
    delete std::exchange(_chip, nullptr);
  } else if (_chip) {
    _chip->setText(day);
  } else {
    _chip = new DayChip(day, true, this);
    // Qt does not show a child that is added to an already visible parent, so the chip must be
    // shown by hand.
    _chip->show();
  }
  updateGeometry();
  place();
}

// The animation is made on the first change, so rows that are never lit up carry none. It starts
// at the state the row had before, which lets the first fade run from there.
void MessageRow::setHighlighted(bool on) {
  if (on == _lit) return;
  if (!_anim) {
    _anim = std::make_unique<Animation>(std::chrono::milliseconds(kHighlightMs), this);
    _anim->setValue(_lit ? 1 : 0);
    connect(_anim.get(), &Animation::ticked, this, [this](double) { update(); });
  }
  _lit = on;
  // The duration is asked for anew at each change, as motionTime may answer 0; the value then
  // jumps to its end without a fade.
  _anim->setDuration(motionTime(this, kHighlightMs));
  if (_anim->duration().count() == 0) {
    _anim->setValue(on ? 1 : 0);
  } else if (on) {
    _anim->forward();
  } else {
    _anim->reverse();
  }
}

// Adds up the same boxes at the same inner width as place() lays out. The two must change
// together, or the row's height will no longer fit what is placed in it.
int MessageRow::heightForWidth(int width) const {
  int h = 0;
  if (_chip) h += _chip->sizeHint().height();
  if (_bar) h += _bar->sizeHint().height();
  const int inner = std::max(0, width - message_list::kSideLeft - message_list::kSideRight);
  return h + contentHeight(_pick ? _pick : _content, inner);
}

QSize MessageRow::sizeHint() const {
  // Before the row has a width, 400 stands in for it, so that the hint has some height to offer.
  const int w = width() > 0 ? width() : 400;
  return {w, heightForWidth(w)};
}

void MessageRow::resizeEvent(QResizeEvent*) {
  place();
}

void MessageRow::place() {
  int y = 0;
  if (_chip) {
    const int h = _chip->sizeHint().height();
    _chip->setGeometry(0, y, width(), h);
    y += h;
  }
  if (_bar) {
    const int h = _bar->sizeHint().height();
    _bar->setGeometry(0, y, width(), h);
    y += h;
  }
  if (_content) {
    // A pick area places the content beside its mark.
    QWidget* box = _pick ? static_cast<QWidget*>(_pick) : _content;
    const int inner = std::max(0, width() - message_list::kSideLeft - message_list::kSideRight);
    box->setGeometry(message_list::kSideLeft, y, inner, contentHeight(box, inner));
  }
}

// Painted by the row itself and so beneath its children. The opacity is 0.22 times the eased
// value: an eased 0.5 gives 0.11, and at 0 nothing is drawn.
void MessageRow::paintEvent(QPaintEvent*) {
  const double t = motion::easeOut(highlightValue());
  if (t <= 0) return;
  QColor c = ChatTheme::chat(this).accent;
  c.setAlphaF(float(kHighlightAlpha * t));
  QPainter(this).fillRect(rect(), c);
}

namespace {

// The tint of an edge: the base colour from the edge inwards, fading out.
QLinearGradient edgeTint(bool top, const QRectF& box, const QColor& base) {
  // Position 0 of the gradient must be the outer edge: the top side for the top blur, the bottom
  // side for the other. Swapping the two points would make the tint strongest in the middle of the
  // chat.
  const QPointF edge = top ? box.topLeft() : box.bottomLeft();
  const QPointF inner = top ? box.bottomLeft() : box.topLeft();
  QLinearGradient tint(edge, inner);
  // Pairs of position and opacity, with a straight course between them: at 0.6 of the height,
  // halfway between the second and third stops, the opacity is 0.575.
  const std::array<std::pair<double, double>, 4> stops = {{{0, 0.96}, {0.45, 0.8}, {0.75, 0.35}, {1, 0}}};
  for (const auto& [at, alpha] : stops) {
    QColor c = base;
    c.setAlphaF(float(alpha));
    tint.setColorAt(at, c);
  }
  return tint;
}

// The fade-out mask and the tint of an edge, pictured.
struct EdgePictures {
  QImage mask;
  QImage tint;
};

// Drawn once per edge, size, pixel ratio and tint and shared by every edge
// blur: a chat opened anew draws none of them again.
const EdgePictures& edgePictures(bool top, QSize size, double dpr, QRgb base) {
  // The pixel ratio is part of the key because the pictures are made in device pixels. The answer
  // refers into this shared store, so the caller copies both pictures at once instead of keeping
  // the reference.
  static Recent<std::tuple<bool, QSize, double, QRgb>, EdgePictures, 8> kept;
  const std::tuple key(top, size, dpr, base);
  if (const EdgePictures* found = kept.find(key)) return *found;
  const QRectF box(QPointF(0, 0), QSizeF(size));
  const QPointF edge = top ? box.topLeft() : box.bottomLeft();
  const QPointF inner = top ? box.bottomLeft() : box.topLeft();
  // Rounded up so that a partial last pixel is covered: 301 wide at a ratio of 1.5 is 451.5 and
  // becomes 452. EdgeBlur::paintEvent must compute its size the same way, or it would find its
  // mask out of date on each paint.
  const QSize px(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr)));
  QLinearGradient mask(edge, inner);
  mask.setColorAt(0, Qt::black);
  mask.setColorAt(0.55, Qt::black);
  mask.setColorAt(1, Qt::transparent);
  return kept.put(key, {fillPicture(px, dpr, box, mask),
                        fillPicture(px, dpr, box, edgeTint(top, box, QColor::fromRgba(base)))});
}

}  // namespace

EdgeBlur::EdgeBlur(bool top, QWidget* parent) : Backdrop(kSigma, parent), _top(top) {
  setObjectName(top ? QStringLiteral("topBlur") : QStringLiteral("bottomBlur"));
  // The strip lies over the messages, so presses must pass through it to the rows beneath.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setDriftLimit(kDrift);
}

void EdgeBlur::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  const QRectF box(rect());
  const bool dark = ChatTheme::of(this).dark();
  const QColor base = dark ? QColor(Qt::black) : ChatTheme::chat(this).wallBase;
  // When take() answers false there is no blur to show; the tint alone is painted and the kept
  // pictures are left as they are.
  if (!take(p, event->region())) {
    p.fillRect(box, edgeTint(_top, box, base));
    return;
  }
  // The blur, full from the edge to 55 % of the height, fading out after,
  // with the tint over it: the pictures shared by the edges of their size and
  // tint, the blur cut and covered by them again only when it changed.
  const double dpr = devicePixelRatioF();
  const QSize px(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr)));
  const QRgb tint = base.rgba();
  // A change of size, pixel ratio or tint makes the kept pictures useless. The mask is compared by
  // its own size and ratio, so these need no members of their own.
  if (_mask.size() != px || _mask.devicePixelRatio() != dpr || tint != _tintFor) {
    const EdgePictures& pictures = edgePictures(_top, size(), dpr, tint);
    _mask = pictures.mask;
    _tint = pictures.tint;
    _tintFor = tint;
    _layer = QImage(px, QImage::Format_ARGB32_Premultiplied);
    _layer.setDevicePixelRatio(dpr);
    // The new layer is still unfilled. Clearing its key makes the test below compose it, even if
    // the blur itself has not changed.
    _layerBlur = {};
  }
  const BlurKey key = blurKey();
  // An empty key means that nothing has been composed yet, so it counts as changed even when
  // blurKey() is empty too.
  if (key != _layerBlur || _layerBlur == BlurKey()) {
    composeDrawn(_layer, _mask, _tint);
    _layerBlur = key;
  }
  p.drawImage(box, _layer);
}

// --- The list of ChatView --------------------------------------------------------

namespace {

// What stands in the list's place. kNone covers two cases: the list itself is shown, or the chat
// is unknown and neither list nor page is.
enum PlaceholderKind { kNone = -1, kSkeleton, kError, kSecret, kEmpty };

constexpr int kSecretWidth = 270;
constexpr int kSecretRadius = 18;

// A centred rounded box in the overlay-chip colour around its layout.
class ChipBox : public QWidget {
 public:
  explicit ChipBox(int radius, QWidget* parent = nullptr) : QWidget(parent), _radius(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(ChatTheme::chat(this).chip);
    p.drawRoundedRect(QRectF(rect()), _radius, _radius);
  }

 private:
  int _radius;
};

QLabel* whiteLabel(const QString& text, int px, QFont::Weight weight, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Titles and translated texts are shown as they are written; otherwise QLabel might take
  // something that looks like markup for rich text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  // The parent's font is the base, so the parent must not be null.
  label->setFont(chipFont(parent, px, weight));
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, Qt::white);
  label->setPalette(pal);
  return label;
}

// Answers a page without a parent, which _syncList then adopts. The stretches on all four sides
// hold the child in the middle at its own size, and the layouts make it a child of the page.
QWidget* centred(QWidget* child, const QString& name) {
  auto* host = new QWidget;
  host->setObjectName(name);
  host->setAttribute(Qt::WA_TransparentForMouseEvents, false);
  auto* v = new QVBoxLayout(host);
  v->addStretch();
  auto* h = new QHBoxLayout;
  h->addStretch();
  h->addWidget(child);
  h->addStretch();
  v->addLayout(h);
  v->addStretch();
  return host;
}

QWidget* secretIntro(const Chat& chat, qint64 me, const QString& title) {
  auto* box = new ChipBox(kSecretRadius);
  box->setObjectName(QStringLiteral("secretIntro"));
  // Word wrap needs a known width: 270 less the side margins of 18 each leaves 234 pixels for the
  // text.
  box->setFixedWidth(kSecretWidth);
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(18, 14, 18, 16);
  v->setSpacing(0);
  const QString headline =
      chat.secInit == me
          ? i18n::tr(QStringLiteral("You invited")) + QLatin1Char(' ') + title + QLatin1Char(' ') +
                i18n::tr(QStringLiteral("to a secret chat."))
          : title + QLatin1Char(' ') + i18n::tr(QStringLiteral("invited you to a secret chat."));
  auto* head = whiteLabel(headline, 15, QFont::Bold, box);
  head->setObjectName(QStringLiteral("secretHeadline"));
  head->setAlignment(Qt::AlignCenter);
  v->addWidget(head);
  v->addSpacing(8);
  v->addWidget(whiteLabel(i18n::tr(QStringLiteral("Secret chats:")), 13, QFont::Normal, box));
  for (const char* line : {"are encrypted from device to device", "cannot be read by the server",
                           "can delete messages on a timer", "do not allow forwarding"}) {
    v->addSpacing(6);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    row->addWidget(whiteLabel(QStringLiteral("🔒"), 13, QFont::Normal, box));
    // The stretch gives the text the width left beside the icon, so long lines wrap there instead
    // of squeezing the icon.
    row->addWidget(whiteLabel(i18n::tr(QString::fromLatin1(line)), 13, QFont::Normal, box), 1);
    v->addLayout(row);
  }
  return centred(box, QStringLiteral("secretPage"));
}

// The padding rows at both ends of the list.
class Spacer : public QWidget {
 public:
  // At height 0 it also stands for the hidden members of a run and for an index with no message
  // behind it, as the list is handed a widget in those cases too.
  Spacer(int height, QWidget* parent) : QWidget(parent), _h(height) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  QSize sizeHint() const override { return {0, _h}; }

 private:
  int _h;
};

}  // namespace

int ChatView::newBelow() const {
  // With no user known, 0 stands in for the user's id.
  const qint64 me = _app.me() ? _app.me()->id : 0;
  return message_list::newBelow(_app.messages.value(_chatId), _s, me);
}

// Null while the list itself is shown, since _syncList keeps a page only for the other states.
QWidget* ChatView::_listArea() {
  return _placeholder;
}

// Chooses between the message list and a page that stands for it, then brings keys and rows up to
// date. The order of the cases matters: a load error wins over the messages already there, and an
// empty secret chat gets its introduction before the plain empty note is considered.
void ChatView::_syncList() {
  const Chat* chat = _app.chatById(_chatId);
  const auto found = _app.messages.constFind(_chatId);
  const bool hasList = found != _app.messages.constEnd();
  const QList<Message> list = hasList ? *found : QList<Message>();
  int kind = kNone;
  if (!chat) {
    kind = kNone;
  } else if (_s.loading && !hasList) {
    // A chat with a loaded list shows it at once while the first page is fetched again.
    kind = kSkeleton;
  } else if (_s.loadError) {
    kind = kError;
  } else if (list.isEmpty() && chat->secret) {
    kind = kSecret;
  } else if (list.isEmpty()) {
    kind = kEmpty;
  }
  // A page is built when the state changes, not on each sync, so a running skeleton is not started
  // over.
  if (kind != _placeholderKind) {
    delete _placeholder;
    _placeholder = nullptr;
    _placeholderKind = kind;
    if (kind == kSkeleton) {
      auto* host = new QWidget(this);
      host->setObjectName(QStringLiteral("skeletonPage"));
      auto* v = new QVBoxLayout(host);
      // The lower margin keeps the skeleton's rows above the composer, which covers the bottom of
      // the view.
      v->setContentsMargins(message_list::kSideLeft, 0, message_list::kSideRight,
                            int(_s.composerHeight) + message_list::kSideLeft + 2);
      v->addStretch();
      v->addWidget(new MessagesSkeleton(host));
      _placeholder = host;
    } else if (kind == kError) {
      auto* text = new QLabel(*_s.loadError);
      text->setObjectName(QStringLiteral("loadError"));
      text->setTextFormat(Qt::PlainText);
      text->setWordWrap(true);
      text->setAlignment(Qt::AlignCenter);
      _placeholder = centred(text, QStringLiteral("errorPage"));
    } else if (kind == kSecret) {
      const qint64 me = _app.me() ? _app.me()->id : 0;
      _placeholder = secretIntro(*chat, me, _headerView->model().title);
    } else if (kind == kEmpty) {
      auto* box = new ChipBox(18);
      auto* v = new QVBoxLayout(box);
      v->setContentsMargins(18, 10, 18, 10);
      auto* note = whiteLabel(i18n::tr(QStringLiteral("No messages here yet")), 14, QFont::Medium, box);
      note->setObjectName(QStringLiteral("emptyNote"));
      // A short line: kept whole, as wrapping would break it at the label's guessed width.
      note->setWordWrap(false);
      v->addWidget(note);
      _placeholder = centred(box, QStringLiteral("emptyPage"));
    }
    if (_placeholder) {
      // The pages from centred() have no parent yet, and changing a widget's parent hides it, so
      // showing it has to come last.
      _placeholder->setParent(this);
      _placeholder->setGeometry(rect());
      _placeholder->show();
    }
  }
  const bool showList = chat && kind == kNone;
  _list->setVisible(showList);
  if (!showList) return;

  // Keys are made as rows come on screen, from the list as it is then (as the
  // rows themselves are), and found from the ids in them; the rows on screen
  // follow their keys, and those whose content changed are refreshed.
  if (_list->count() == 0) _prints.clear();
  // First the keys, then the rows: _refreshKeys asks the list for the index of each key, and that
  // must be answered from the present messages.
  _setListKeys();
  _refreshRows();
}

// Hands the list two functions that read the messages at the time of each call, so no copy of them
// can go out of date. The number of rows is fixed here, however, so a change in the number of
// messages needs another call.
void ChatView::_setListKeys() {
  const auto current = [this]() -> const QList<Message>& {
    // Lets the function answer a reference even when the chat has no list yet.
    static const QList<Message> none;
    const auto found = _app.messages.constFind(_chatId);
    return found != _app.messages.constEnd() ? *found : none;
  };
  _keyedOldest = current().isEmpty() ? 0 : current().first().id;
  // Two more than the messages, for the pads at both ends: 40 messages make 42 rows.
  _list->setKeys(
      int(current().size()) + 2, [current](int index) { return message_list::keyAt(current(), index); },
      [current](const VirtualList::Key& key) { return message_list::indexOfKey(current(), key); });
}

// Writes what a row shows into one string, so that comparing two strings tells whether the row is
// out of date. Whatever a row newly comes to show must be added here, or a change in it will not
// refresh the row.
QString ChatView::_fingerprint(const QList<Message>& list, const message_list::ItemSpec& item) const {
  // Appended in place into room taken once: the print is made for every row built and refreshed.
  QString print;
  // Room for the flags and about 80 characters a message: a run of three reserves 256. A longer
  // print still works and merely allocates again.
  print.reserve(16 + 80 * qsizetype(item.last - item.first + 1));
  const auto number = [&print](auto value) {
    char digits[24];
    const char* end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    print += QLatin1StringView(digits, end);
  };
  // The kind's digits and then the day and grouping flags must stay first and in this order, as
  // dayFlagAt and onlyDayOrGroupingDiffers find them by place. A message that starts a day and
  // joins the next one has "d-n" after the digits.
  number(int(item.kind));
  print += item.newDay ? u'd' : u'-';
  print += item.joinsPrev ? u'p' : u'-';
  print += item.joinsNext ? u'n' : u'-';
  print += item.unread ? u'u' : u'-';
  print += item.highlighted ? u'h' : u'-';
  const Chat* chat = _app.chatById(_chatId);
  for (int i = item.first; i <= item.last && i < list.size(); ++i) {
    const Message& m = list.at(i);
    // The other side's read mark shows only on own messages.
    if (item.mine && chat) print += chat->peerRead >= m.id ? u'r' : u'-';
    print += u'|';
    number(m.id);
    print += u':';
    number(m.editedAt);
    print += u':';
    // A hash instead of the text keeps the print short however long the message is.
    number(qHash(m.text));
    print += u':';
    print += m.kind;
    print += u':';
    // Both states in one number: 1 for pending, 2 for failed, 3 for both.
    number(int(m.pending) + 2 * int(m.failed));
    print += u':';
    // Cut to hundredths, so 0.421 and 0.428 both print 42 and the row is not refreshed for every
    // small step of a transfer.
    number(int(m.progress * 100));
    print += u':';
    number(m.file ? m.file->id : 0);
    print += u':';
    number(qHash(m.meta));
    for (const Reaction& r : m.reactions) {
      print += r.emoji;
      number(r.count);
      print += r.mine ? u'+' : u'-';
    }
    if (m.poll) {
      // The votes as the server counts them.
      print += u'#';
      number(m.poll->total);
      for (const PollOptView& o : m.poll->opts) {
        print += o.me ? u'+' : u'-';
        number(o.votes);
        number(qHash(o.voters));
      }
    }
    if (m.replyTo) {
      // What its quote shows: the quoted message as it is now, or that it is gone or not yet here.
      print += u'<';
      // Asked as its bubble asks: a quote not yet fetched is fetched.
      const std::optional<Message> source = _app.replySource(m.chatId, *m.replyTo);
      if (source) {
        number(source->editedAt);
        print += u':';
        number(qHash(source->text));
        print += source->kind;
        number(source->file ? source->file->id : 0);
      } else {
        print += _app.replyGone(*m.replyTo) ? u'g' : u'.';
      }
    }
  }
  return print;
}

void ChatView::_refreshRows() {
  // keys() answers a copy, which matters because _refreshKeys adds to and removes from _prints
  // while it works through them.
  _refreshKeys(_prints.keys());
}

QList<VirtualList::Key> ChatView::_rowsQuoting(const QList<Message>& list, qint64 messageId) const {
  // Found from the messages that quote it, not by a lookup of every row built:
  // those are as many as the rows ever shown.
  QList<VirtualList::Key> keys;
  const int n = int(list.size());
  for (int q = 0; q < n; ++q) {
    // A message that quotes nothing has no value here and so equals no id.
    if (list.at(q).replyTo != messageId) continue;
    const auto [first, last] = album::albumRun(list, q);
    // A run's rows each have a key of their own; the run is looked at once.
    for (int p = first; p <= last; ++p) {
      VirtualList::Key key = message_list::keyAt(list, n - p);
      if (_prints.contains(key)) keys.append(std::move(key));
    }
    // Jumps over the rest of the run. If the message at 5 in a run at 4 to 6 holds the quote, the
    // rows of 4, 5 and 6 are gathered and the search goes on at 7, so no key comes twice.
    q = std::max(q, last);
  }
  return keys;
}

// Compares the stored print of each given key with one made now. Out-of-date rows are first
// gathered and then refreshed in a second pass, so that the rebuilding does not change _prints
// while an entry of it is being read.
void ChatView::_refreshKeys(const QList<VirtualList::Key>& keys) {
  const auto found = _app.messages.constFind(_chatId);
  static const QList<Message> none;
  const QList<Message>& list = found != _app.messages.constEnd() ? *found : none;
  const qint64 me = _app.me() ? _app.me()->id : 0;
  const int n = int(list.size());
  QList<VirtualList::Key> stale;
  for (const VirtualList::Key& key : keys) {
    const auto print = _prints.constFind(key);
    // A key without a print belongs to a row that has not been built, and there is nothing to
    // refresh.
    if (print == _prints.cend()) continue;
    const int index = _list->indexOf(key);
    // The row has left the list or has no widget now. Its print is dropped, since the row gets a
    // new one when it is built again.
    if (index < 0 || !_list->widgetFor(key)) {
      stale.append(key);
      continue;
    }
    QString now;
    if (key == message_list::kBottomPad || key == message_list::kTopPad) {
      // Must have the same form as the print _buildItem stores for the pads, such as "56-" for a
      // composer 56 high without a call banner; otherwise the pads would be refreshed on each
      // sync.
      now = QString::number(int(_s.composerHeight)) + (_s.callBanner ? u'b' : u'-');
    } else {
      const int p = n - index;
      if (p < 0 || p >= n) continue;
      const message_list::ItemSpec item = message_list::itemAt(list, p, me, _s.highlight, _s.unreadAnchor);
      now = _fingerprint(list, item);
      // When the change could be made in place, _regroup has already stored the new print, so the
      // row must not be counted as stale.
      if (now != print.value() && _regroup(key, list, item, print.value(), now)) continue;
    }
    if (now != print.value()) stale.append(key);
  }
  for (const VirtualList::Key& key : stale) {
    // Removed before the refresh and not after it, so that a print stored by the rebuild is kept.
    // A key no longer in the list is simply forgotten.
    _prints.remove(key);
    if (_list->indexOf(key) >= 0) _list->refresh(key);
  }
}

namespace {

// Where a print's day flag stands: right after the kind's digits, the two grouping flags after it.
qsizetype dayFlagAt(const QString& print) {
  qsizetype at = 0;
  while (at < print.size() && print.at(at).isDigit())
    ++at;
  return at;
}

// Whether two prints differ in their day and grouping flags alone.
bool onlyDayOrGroupingDiffers(const QString& was, const QString& now) {
  // Equal lengths are needed to compare place by place, and the flags have a fixed width, so a
  // difference in length comes from something else.
  if (was.size() != now.size()) return false;
  const qsizetype day = dayFlagAt(now);
  // The place of the last of the three flags. "0d-n--" and "0-pn--" differ at places 1 and 2 only,
  // which lie within 1 to 3, so prints that go on alike from there count as a mere regrouping.
  const qsizetype next = day + 2;
  if (next >= now.size()) return false;
  for (qsizetype i = 0; i < now.size(); ++i) {
    if ((i < day || i > next) && was.at(i) != now.at(i)) return false;
  }
  return true;
}

}  // namespace

// Adjusts a bubble's corners and day chip without building it anew, which keeps the widget and
// whatever it is doing. False means that nothing was touched and the caller should refresh the row
// in full.
bool ChatView::_regroup(const VirtualList::Key& key, const QList<Message>& list, const message_list::ItemSpec& item,
                        const QString& was, const QString& now) {
  if (item.kind != message_list::ItemSpec::Kind::bubble || !onlyDayOrGroupingDiffers(was, now)) return false;
  auto* row = qobject_cast<MessageRow*>(_list->widgetFor(key));
  if (!row) return false;
  const qsizetype day = dayFlagAt(now);
  // The two flags after the day flag. A row that does not hold exactly one bubble is given up
  // here, before anything has been changed.
  if (was.mid(day + 1, 2) != now.mid(day + 1, 2)) {
    const QList<Bubble*> bubbles = row->findChildren<Bubble*>();
    if (bubbles.size() != 1) return false;
    bubbles.first()->setGrouping(!item.joinsPrev, !item.joinsNext);
  }
  // Older messages of the same day above it take its chip away, or a gone one gives it back.
  if (was.at(day) != now.at(day))
    row->setDay(item.newDay ? i18n::dayHeader(list.at(item.first).createdAt) : QString());
  _prints.insert(key, now);
  // The chip's coming or going alters the row's height, which the list has to learn about.
  _list->remeasure(key);
  return true;
}

// Builds the widget for an index and records what the later steps depend on: its print for
// refreshing, and the key under each message id for finding the row again.
QWidget* ChatView::_buildItem(int index, QWidget* parent) {
  const VirtualList::Key key = _list->keyAt(index);
  const bool top = key == message_list::kTopPad;
  if (top || key == message_list::kBottomPad) {
    // The pads keep the first and last messages clear of what lies over the list: the header and
    // call banner above, the composer below.
    const int h = top ? (_embedded ? kListTopEmbedded : kListTopPage) + (_s.callBanner ? kBannerShift : 0)
                      : int(std::ceil(_s.composerHeight)) + kListBottomExtra;
    _prints.insert(key, QString::number(int(_s.composerHeight)) + (_s.callBanner ? u'b' : u'-'));
    return new Spacer(h, parent);
  }
  const QList<Message> list = _app.messages.value(_chatId);
  const int n = int(list.size());
  const int p = n - index;
  const Chat* chat = _app.chatById(_chatId);
  // The messages may have become fewer since the list last got its keys. Such an index gets a row
  // without height and stores no print.
  if (p < 0 || p >= n || !chat) return new Spacer(0, parent);
  const qint64 me = _app.me() ? _app.me()->id : 0;
  const message_list::ItemSpec item = message_list::itemAt(list, p, me, _s.highlight, _s.unreadAnchor);
  _prints.insert(key, _fingerprint(list, item));
  if (item.kind == message_list::ItemSpec::Kind::empty) {
    // A hidden member points to the key of the row that draws its run, so a jump to it or a
    // highlight on it lands on the visible album or track card.
    _s.keys.insert(list.at(p).id, message_list::itemAt(list, item.last, me, {}, {}).key);
    return new Spacer(0, parent);
  }
  for (int i = item.first; i <= item.last; ++i)
    _s.keys.insert(list.at(i).id, item.key);
  const QString day = item.newDay ? i18n::dayHeader(list.at(item.first).createdAt) : QString();
  // The row first: the bubble is built inside it, in the fonts and scale it is shown in.
  auto* row = new MessageRow(day, item.unread, nullptr, item.highlighted, parent);
  row->setContent(_messageView(*chat, list, item, row));
  // While messages are being picked, rows that scroll into view need their mark from the start.
  // Albums and track runs get none, hence the test for null.
  if (!_s.picked.isEmpty()) {
    if (Pickable* pick = _addPick(row)) pick->setState(true, _s.picked.contains(pick->messageId()), false);
  }
  row->setProperty("messageId", list.at(item.first).id);
  // A video's box takes its own shape once its player opens: the row is measured again.
  // A round one keeps its square, whatever the player says.
  for (VideoBubble* video : row->findChildren<VideoBubble*>()) {
    if (video->round()) continue;
    connect(video, &VideoBubble::settled, this, [this, key, video] {
      // The box already has the height its shape asks for, so measuring again would gain nothing.
      if (video->height() == video->heightForWidth(video->width())) return;
      // Put off to the event loop because the refresh may delete this row, and with it the video
      // whose signal is still being handled.
      QMetaObject::invokeMethod(
          this, [this, key] { _list->refresh(key); }, Qt::QueuedConnection);
    });
  }
  return row;
}

// Gathers what a single bubble needs, for both new bubbles and reused ones. The callbacks outlive
// this call, so they hold a guarded pointer to the view and do nothing once it is gone; the
// message is copied into them.
BubbleArgs ChatView::_bubbleArgs(const Chat& chat, const Message& m, const message_list::ItemSpec& item) {
  QPointer<ChatView> self(this);
  BubbleArgs args;
  args.chat = chat;
  args.message = m;
  args.maxWidth = message_list::kBubbleMaxWidth;
  args.groupStart = !item.joinsPrev;
  args.groupEnd = !item.joinsNext;
  args.onMenu = [self, m](QPoint at) {
    if (self) detached(self->menu(m, at));
  };
  AppState* app = &_app;
  // Goes through the application state and not the view, so a retry does not depend on the chat
  // still being open.
  args.onRetry = [app, m] { detached(bestEffort(QStringLiteral("retry"), app->retry(m))); };
  args.scroll = _list;
  args.onOpenChat = [self](const Chat& other) {
    if (self) self->openOther(other);
  };
  if (m.kind == QLatin1String("photo") && m.id > 0) {
    args.onPhoto = [self, m] {
      if (self) self->_showPictures(m);
    };
  }
  args.onGoTo = [self](qint64 id) {
    if (self) detached(self->goTo(id));
  };
  return args;
}

// Offers to turn an existing row into that of the newest message. An empty function means that the
// row must be built as usual, which is the case unless the list rests at the bottom, nothing is
// being picked and the message is a plain text bubble without unread bar or highlight.
std::function<bool(QWidget*)> ChatView::_reuseFor(int index) {
  if (!_liveRow || index != 1 || !_s.picked.isEmpty() || _list->offset() != 0) return {};
  const QList<Message> list = _app.messages.value(_chatId);
  const int n = int(list.size());
  const int p = n - index;
  const Chat* chat = _app.chatById(_chatId);
  if (p < 0 || p >= n || !chat) return {};
  const qint64 me = _app.me() ? _app.me()->id : 0;
  const message_list::ItemSpec item = message_list::itemAt(list, p, me, _s.highlight, _s.unreadAnchor);
  if (item.kind != message_list::ItemSpec::Kind::bubble || item.unread || item.highlighted) return {};
  const Message& m = list.at(item.first);
  BubbleArgs args = _bubbleArgs(*chat, m, item);
  if (!bubble::plainText(_app, args)) return {};
  // Settled now and carried along, so that the choice does not depend on when the list calls the
  // function.
  const bool fresh = message_list::fresh(_s, m, item.mine, clock::now());
  const QString day = item.newDay ? i18n::dayHeader(m.createdAt) : QString();
  return [this, list, item, args = std::move(args), fresh, day](QWidget* w) {
    // A row as a fresh one for the message would be but for its text, time and day.
    auto* row = qobject_cast<MessageRow*>(w);
    if (!row || row->unreadBar() || row->highlighted() || row->highlightValue() != 0 || row->pick()) return false;
    auto* appear = qobject_cast<AppearIn*>(row->content());
    // A message that enters animated needs the entrance wrapper and one at rest must not have it,
    // so a row of the other sort cannot serve.
    if ((appear != nullptr) != fresh) return false;
    auto* bubble = qobject_cast<Bubble*>(appear ? appear->child() : row->content());
    if (!bubble) return false;
    // Kept to undo the change: the new height is known only after the text has been put in.
    const BubbleArgs was = bubble->args();
    const QString wasDay = row->dayChip() ? row->dayChip()->text() : QString();
    if (!bubble->rebindText(args, true)) return false;
    row->setDay(day);
    // The list guessed the row leaves by an estimate: one the new row does not
    // push off the top stays, showing its own message.
    if (_list->rowRect(row).bottom() + 1 - row->heightForWidth(row->width()) > 0) {
      // The row would still be in sight. With its lower edge at 80 and a new height of 56, 24
      // pixels would remain, so its old text and day are put back; with the edge at 40 it would be
      // pushed out and can be reused.
      bubble->rebindText(was);
      row->setDay(wasDay);
      return false;
    }
    if (appear) appear->replay();
    const qint64 id = list.at(item.first).id;
    row->setProperty("messageId", id);
    // The same records that _buildItem makes, since a reused row does not pass through it.
    _s.keys.insert(id, item.key);
    _prints.insert(item.key, _fingerprint(list, item));
    ++_reusedRows;
    return true;
  };
}

// Chooses the view for a spec: a track card or an album for a run, otherwise a bubble. A spec of
// the empty kind must not come here; _buildItem deals with it before.
QWidget* ChatView::_messageView(const Chat& chat, const QList<Message>& list,
                                const message_list::ItemSpec& item, QWidget* parent) {
  using Kind = message_list::ItemSpec::Kind;
  QPointer<ChatView> view(this);
  const auto onMenu = [view](const Message& m, QPoint at) {
    if (view) detached(view->menu(m, at));
  };
  if (item.kind == Kind::tracks || item.kind == Kind::album) {
    const QList<Message> run = list.mid(item.first, item.last - item.first + 1);
    QWidget* view = nullptr;
    if (item.kind == Kind::tracks) {
      // Made without a parent here; MessageRow::setContent takes the card in as the row's child.
      view = new AudioAlbumCard(_app, chat, run, item.mine, message_list::kBubbleMaxWidth, onMenu, nullptr);
    } else {
      QPointer<ChatView> self(this);
      view = new AlbumBubble(
          _app, chat, run, item.mine, message_list::kBubbleMaxWidth, onMenu,
          [self](const Message& m) {
            if (self) self->_showPictures(m);
          },
          nullptr);
    }
    view->setObjectName(item.kind == Kind::tracks ? QStringLiteral("audioAlbumCard")
                                                  : QStringLiteral("albumBubble"));
    return view;
  }
  const Message& m = list.at(item.first);
  BubbleArgs args = _bubbleArgs(chat, m, item);
  // Only a message that enters animated gets the entrance's wrapper; at rest
  // it would pass the bubble its own box and paint nothing.
  if (message_list::fresh(_s, m, item.mine, clock::now())) {
    // The wrapper first: the bubble is built inside it, in the row's fonts.
    auto* appear =
        new AppearIn(nullptr, true, Qt::AlignBottom | (item.mine ? Qt::AlignRight : Qt::AlignLeft), parent);
    appear->setObjectName(QStringLiteral("appearIn"));
    appear->setChild(new Bubble(_app, std::move(args), appear));
    return appear;
  }
  return new Bubble(_app, std::move(args), parent);
}

Pickable* ChatView::_addPick(MessageRow* row) {
  // A bubble alone, or in its entrance wrapper; albums and track runs take no mark.
  QWidget* content = row->content();
  // Looks through the entrance wrapper for the bubble, while the pick area itself is put around
  // the outer content, so an entrance under way is kept.
  const QWidget* inner = content;
  if (auto* appear = qobject_cast<const AppearIn*>(inner)) inner = appear->child();
  auto* bubble = qobject_cast<const Bubble*>(inner);
  if (!bubble) return nullptr;
  const Message& m = bubble->args().message;
  QPointer<ChatView> self(this);
  auto* pick = new Pickable(
      content, m.id,
      [self, m] {
        if (self) self->pick(m);
      },
      row);
  row->setPick(pick);
  pick->show();
  return pick;
}

void ChatView::_showPictures(const Message& message) {
  // The pictures are gathered when the tap comes, so those that arrived after the bubble was built
  // are included.
  album::showPictures(this, _app, message_list::picturesOf(_app.messages.value(_chatId)), message);
}

// Moves the highlight without rebuilding rows: the old row fades out and the new one in. Rows that
// are not built now need nothing, as _buildItem reads the highlight from the state.
void ChatView::_setHighlight(std::optional<qint64> id) {
  if (_s.highlight == id) return;
  const std::optional<qint64> old = _s.highlight;
  _s.highlight = id;
  // Rows light up or fade in place.
  for (const std::optional<qint64>& which : {old, id}) {
    if (!which) continue;
    const VirtualList::Key key = _s.keys.value(*which);
    if (auto* row = qobject_cast<MessageRow*>(_list->widgetFor(key))) {
      // Compared by key and not by id: when the highlight moves from one picture of an album to
      // another, both have the same key and the row stays lit.
      row->setHighlighted(id.has_value() && _s.keys.value(*id) == key);
      const QList<Message> list = _app.messages.value(_chatId);
      const int index = _list->indexOf(key);
      const int p = int(list.size()) - index;
      // An index of -1 gives a position one past the size and is turned away here as well.
      if (p >= 0 && p < list.size()) {
        const qint64 me = _app.me() ? _app.me()->id : 0;
        // The highlight is part of the print. Without this update the next sync would see a
        // difference and rebuild the row in the middle of its fade.
        _prints.insert(key,
                       _fingerprint(list, message_list::itemAt(list, p, me, _s.highlight, _s.unreadAnchor)));
      }
    }
  }
}

namespace {

// Runs a fade towards on (1) or off (0) over the given time.
void fadeTo(Animation* fade, bool on, std::chrono::milliseconds time) {
  fade->setDuration(time);
  if (time.count() == 0) {
    fade->setValue(on ? 1 : 0);
  } else if (on) {
    fade->forward();
  } else {
    fade->reverse();
  }
}

}  // namespace

void ChatView::_syncOverlays() {
  // Jump-down button and its badge.
  if (_s.away != _jumpWanted) {
    // A fade is started only when the wish changes, so repeated syncs do not set it going again.
    _jumpWanted = _s.away;
    fadeTo(_jumpFade, _jumpWanted, motionTime(this, 160));
  }
  // Clicks pass through from the moment the button is no longer wanted, even while it is still
  // fading out.
  _jump->setAttribute(Qt::WA_TransparentForMouseEvents, !_s.away);
  const int count = newBelow();
  if (count > 0) {
    _badge->setText(message_list::badgeText(count));
    QFont f = _badge->font();
    f.setPixelSize(13);
    f.setWeight(QFont::Bold);
    _badge->setFont(f);
    _badge->setStyleSheet(QStringLiteral("QLabel { color: white; background: %1; border-radius: 11px; "
                                         "padding: 2px 6px; min-width: 10px; }")
                              .arg(ChatTheme::chat(this).accent.name()));
  } else {
    // An empty text is what makes _applyFades hide the badge.
    _badge->clear();
  }
  // The floating day chip.
  _sticky->setText(_s.stickyDay.value_or(QString()));
  if (_s.stickyShown != _stickyWanted) {
    _stickyWanted = _s.stickyShown;
    fadeTo(_stickyFade, _stickyWanted, motionTime(this, _stickyWanted ? 120 : 260));
  }
  _applyFades();
}

// Visibility follows the value of the fade and not the wish, so an overlay stays up until it has
// faded out. The badge goes with the jump button's fade.
void ChatView::_applyFades() {
  _jump->setVisible(_jumpFade->value() > 0);
  _badge->setVisible(!_badge->text().isEmpty() && _jumpFade->value() > 0);
  _sticky->setVisible(_stickyFade->value() > 0 && !_sticky->text().isEmpty());
}

void ChatView::_queueSticky() {
  if (_s.stickyQueued) return;
  // Many requests in one turn of the event loop become a single update. The flag is taken back
  // before the update runs, so a request made during it is queued anew.
  _s.stickyQueued = true;
  QTimer::singleShot(0, this, [this] {
    _s.stickyQueued = false;
    if (StillShown(this)) _updateSticky();
  });
}

// Finds the newest visible row whose top has reached the line under the header and shows its day.
// Rows are tried from the newest back, and kStickyScan bounds the messages looked at, including
// those without a row.
void ChatView::_updateSticky() {
  const QList<Message> list = _app.messages.value(_chatId);
  if (list.isEmpty() || !_list->isVisible()) return;
  const int line = 0 + kListTopPage + (_s.callBanner ? kBannerShift : 0);
  const int n = int(list.size());
  int found = -1;
  int foundTop = 0;
  for (int p = n - 1, seen = 0; p >= 0 && seen < message_list::kStickyScan; --p, ++seen) {
    const auto key = _s.keys.constFind(list.at(p).id);
    if (key == _s.keys.constEnd()) continue;
    QWidget* row = _list->widgetFor(*key);
    if (!row || !row->isVisible()) continue;
    // Measured in the window's coordinates, as is the negative limit used further down.
    const int top = row->mapTo(window(), QPoint(0, 0)).y();
    if (top <= line) {
      found = p;
      foundTop = top;
      break;
    }
  }
  std::optional<QString> text;
  if (found >= 0) {
    const bool startsDay =
        found == 0 || !message_list::sameDay(list.at(found - 1).createdAt, list.at(found).createdAt);
    // A row that starts a day brings its own chip. While its top is above -24 that chip is taken
    // to be in sight, so the floating one would only repeat it: at -10 there is no text, at -30
    // there is.
    if (!(startsDay && foundTop > -24)) {
      // Written once per day shown, not on every scrolled frame; again when the day turns.
      const qint64 at = list.at(found).createdAt;
      const qint64 now = clock::now();
      const auto& kept = _s.stickyText;
      if (!kept || !message_list::sameDay(kept->at, at) || !message_list::sameDay(kept->now, now))
        _s.stickyText = ChatViewState::DayText{at, now, i18n::dayHeader(at)};
      text = _s.stickyText->text;
    }
  }
  // Within 8 of the bottom the floating chip stays away.
  const bool shown = text.has_value() && _list->offset() > 8;
  if (text != _s.stickyDay || shown != _s.stickyShown) {
    _s.stickyShown = shown;
    // The last text is kept when there is none now, so the chip does not go blank while it fades
    // out.
    if (text) _s.stickyDay = text;
    _syncOverlays();
    _layout();
  }
  // Each update that shows the chip starts the wait anew, so the time to hide runs from the last
  // movement.
  _s.stickyTimer->stop();
  if (shown) _s.stickyTimer->start(kStickyHide);
}

// Brings a message into view in three stages: it loads older pages until the message is known,
// moves the list until its row is built, then scrolls to it and lights it up. The state and the
// chat id are taken into locals first, because the view may be gone after a wait and its members
// must not be read then.
QCoro::Task<> ChatView::goTo(qint64 messageId) {
  const StillShown still(this);
  AppState& app = _app;
  const qint64 chatId = _chatId;
  const auto positionOf = [&app, chatId, messageId]() -> int {
    return int(chat_order::find(app.messages.value(chatId), messageId));
  };
  int at = positionOf();
  for (int page = 0; at < 0 && page < kGoToPages; ++page) {
    const auto done = app.historyDone.constFind(chatId);
    // Without an entry, or when the history is complete, there are no older pages to ask for.
    if (done == app.historyDone.constEnd() || *done) break;
    bool failed = false;
    try {
      co_await app.loadHistory(chatId, true);
    } catch (...) {
      failed = true;
    }
    // A failed load ends the search; the position is still negative, so the notice below is shown.
    if (failed) break;
    at = positionOf();
  }
  // Comes before the notice, which needs the view as its parent.
  if (!still) co_return;
  if (at < 0) {
    widgets::toast(this, i18n::tr(QStringLiteral("The message is not there any more")));
    co_return;
  }
  for (int step = 0; step < kGoToSteps && still; ++step) {
    const QList<Message> list = app.messages.value(chatId);
    // Messages may have come or gone during the last wait, so the position is checked against the
    // id before it is trusted.
    if (at >= list.size() || list.at(at).id != messageId) at = positionOf();
    if (at < 0) co_return;
    // A run is aimed at by its oldest message, whose id its key is made of.
    const int first = album::albumRun(list, at).first;
    const qint64 target = list.at(first).id;
    const VirtualList::Key key = _s.keys.value(target, message_list::itemAt(list, first, 0, {}, {}).key);
    if (_list->widgetFor(key)) {
      // Centred, over 320 ms.
      const double from = _list->offset();
      // The list works out the centred offset by going there. It is read off and the old offset
      // put back within the same turn, and then the way between the two is animated.
      _list->scrollToKey(key, VirtualList::Align::center);
      const double to = _list->offset();
      _list->setOffset(from);
      _scrollFrom = from;
      _scrollTo = to;
      _scrollCurve = motion::easeOutCubic;
      _scrollAnim->setDuration(motionTime(this, 320));
      if (_scrollAnim->duration().count() == 0)
        _list->setOffset(to);
      else
        _scrollAnim->forward(0);
      if (!still) co_return;
      _setHighlight(target);
      // Started over so that the new target gets the full time, even if an earlier highlight was
      // still running.
      _s.highlightTimer->stop();
      _s.highlightTimer->start(kHighlight);
      co_return;
    }
    if (!_list->isVisible()) {
      co_return;
    }
    // Positions of the built items; move a screen towards the target.
    int smallest = -1;
    const int n = int(list.size());
    for (auto it = _prints.cbegin(); it != _prints.cend(); ++it) {
      if (!_list->widgetFor(it.key())) continue;
      const int index = _list->indexOf(it.key());
      const int p = n - index;
      // Leaves out the bottom pad at index 0, keys that are gone at -1, and the top pad, whose
      // position comes out as -1.
      if (index <= 0 || p < 0 || p >= n) continue;
      if (smallest < 0 || p < smallest) smallest = p;
    }
    const double vh = _list->viewport()->height();
    // With rows built from position 60 to 75, a target at 20 lies further up and one at 90 further
    // down. With none built, the search goes towards the older ones.
    const bool older = smallest < 0 || first < smallest;
    const double next =
        std::clamp(_list->offset() + (older ? kGoToStride : -kGoToStride) * vh, 0.0, _list->maxOffset());
    // The list is already at its end in that direction, and further steps would change nothing.
    if (next == _list->offset()) {
      co_return;
    }
    _list->setOffset(next);
    // Gives the event loop a turn, so the list can build the rows at the new offset before the
    // next look. The loop's condition then checks that the view is still there.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  }
}

}  // namespace lk
