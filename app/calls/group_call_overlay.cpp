/*
 * Lays out and paints the group call's full view, the ringing panel and the note about a lost
 * call, and turns key presses into controller calls. Control runs in a circle: a key asks
 * GroupCallController for something, its changed signal makes GroupCallOverlay choose what to
 * show, and the chosen child is built or refreshed from the controller's state. The call screen
 * keeps its tiles by user across refreshes, since a tile holds its running animations and its
 * video view. Joins pass through joinGroupCall(), which turns failures into a toast. The widgets
 * keep little call state of their own, so a change belongs in the controller first.
 */
#include "calls/group_call_overlay.h"

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

#include "base/clock.h"
#include "base/errors.h"
#include "base/haptics.h"
#include "base/host.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "calls/group_webrtc.h"
#include "calls/video_view.h"
#include "core/app_media.h"
#include "core/state.h"
#include "kit/avatar.h"
#include "kit/file_image.h"
#include "kit/glass.h"
#include "kit/icons.h"
#include "kit/media.h"
#include "kit/motion.h"
#include "kit/motion_views.h"
#include "kit/still_shown.h"
#include "kit/widgets.h"

namespace lk {

namespace {

// Pixel measures shared by gridArea(), resizeEvent() and the ringing and lost views; the grid gets
// what the fixed bands above and below it leave.
constexpr int kGap = 8;
constexpr int kTop = 36;
constexpr int kHeader = 52;
constexpr int kAloneLine = 28;
constexpr int kBottom = 18;
constexpr QRgb kRed = 0xFFE5484D;
constexpr QRgb kLightRed = 0xFFFF8A8A;
const QColor kGlass(255, 255, 255, 56);
const QColor kFaintGlass(255, 255, 255, 28);

QLabel* whiteText(const QString& text, int size, int weight, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // Chat titles and people's names pass through here; plain text keeps any markup in them from
  // being interpreted.
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPixelSize(size);
  f.setWeight(QFont::Weight(weight));
  l->setFont(f);
  l->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
  return l;
}

// The coloured circle of a key; a release over it is a tap.
class GroupCallCircle : public QWidget {
 public:
  GroupCallCircle(const CallKey& key, int size, std::function<void()> action, QWidget* parent)
      : QWidget(parent), _key(key), _action(std::move(action)) {
    setFixedSize(size, size);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(_key.fill());
    p.drawEllipse(rect());
    icons::paint(p, rect(), _key.icon(), width() * 0.45, _key.iconColor());
  }
  // An ignored press would travel on to the parent widgets; accepting it keeps the whole tap on
  // this circle.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Sliding off before letting go cancels the tap. The test uses the widget's square, so its
    // corners count as well.
    if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
    detached(Haptics::play(Feel::select));
    if (_action) _action();
  }

 private:
  // A reference, not a copy: colours and icon are read from the key at each paint, so the key must
  // outlive its circle. The constructor runs while the key is still being built and must not read
  // from it.
  const CallKey& _key;
  std::function<void()> _action;
};

// The dark pill with the name, and a crossed-out microphone while muted.
class NameTag : public QWidget {
 public:
  // Clicks on the pill fall through to the tile beneath.
  explicit NameTag(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
  void set(const QString& name, bool muted, int maxWidth) {
    _name = name;
    _muted = muted;
    QFont f = font();
    f.setPixelSize(13);
    f.setWeight(QFont::DemiBold);
    setFont(f);
    // 16 for the icon and 4 for the gap, the same 20 that paintEvent() moves the text by. The two
    // must change together.
    const int icon = _muted ? 16 + 4 : 0;
    const int text = QFontMetrics(f).horizontalAdvance(_name);
    // The name gets 4 pixels more than it measures, so it is not elided by a rounding error.
    // Muted, with a name 50 wide, the pill is 10 + 20 + 50 + 14 = 94, and the painted text box is
    // 94 - 30 - 10 = 54. The floor of 24 wins over a smaller maxWidth.
    setFixedSize(std::max(24, std::min(maxWidth, 10 + icon + text + 14)), 24);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 140));
    p.drawRoundedRect(rect(), height() / 2.0, height() / 2.0);
    int x = 10;
    if (_muted) {
      icons::paint(p, QRectF(x, 4, 16, 16), QStringLiteral("mic_off"), 16, QColor::fromRgba(kLightRed));
      x += 20;
    }
    p.setPen(Qt::white);
    const QRect box(x, 0, width() - x - 10, height());
    p.drawText(box, Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetrics(font()).elidedText(_name, Qt::ElideRight, box.width()));
  }

 private:
  QString _name;
  bool _muted = false;
};

QRect lerp(const QRect& a, const QRect& b, double t) {
  // Each side is rounded on its own, so t = 0 gives exactly a and t = 1 exactly b, with no pixel
  // left over at the end of a glide.
  const auto mix = [t](int x, int y) { return int(std::lround(x + (y - x) * t)); };
  return QRect(mix(a.x(), b.x()), mix(a.y(), b.y()), mix(a.width(), b.width()), mix(a.height(), b.height()));
}

// The people of the call screen: the others in the server's order, then this user.
QList<std::pair<GroupPerson, bool>> shownPeople(AppState& app) {
  const GroupCallController& calls = app.groupCalls();
  const std::optional<User> me = app.me();
  QList<std::pair<GroupPerson, bool>> out;
  // This user's entry in the server's list is skipped and built again below. While the own account
  // is unknown, nobody is skipped and no own entry is added.
  if (const std::optional<GroupCallInfo> call = calls.current())
    for (const GroupPerson& p : call->people)
      if (!me || p.userId != me->id) out.append({p, false});
  if (me) {
    GroupPerson own;
    own.userId = me->id;
    own.name = me->displayName;
    own.avatarFile = me->avatarFile;
    // Microphone and camera come from the local controller, so the own tile agrees with the keys
    // without waiting for the server's list.
    own.mic = calls.mic();
    own.cam = calls.camera();
    out.append({own, true});
  }
  return out;
}

// A row of keys sharing its width equally.
QWidget* keyRow(const QList<CallKey*>& keys, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("keyRow"));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(0);
  // Adding a key to the layout makes the row its parent, so deleting the row deletes its keys too.
  // _rebuildKeys() depends on this.
  for (CallKey* k : keys)
    h->addWidget(k, 1);
  return row;
}

}  // namespace

// --- Layout and texts -----------------------------------------------------

GridShape gridShape(int n, bool landscape) {
  // Landscape swaps the columns and rows of portrait. The shapes hold 1, 2, 4, 6 and 8 tiles, and
  // 8 is the most a grid has cells for.
  if (n <= 1) return {1, 1};
  if (n == 2) return landscape ? GridShape{2, 1} : GridShape{1, 2};
  if (n <= 4) return {2, 2};
  if (n <= 6) return landscape ? GridShape{3, 2} : GridShape{2, 3};
  return landscape ? GridShape{4, 2} : GridShape{2, 4};
}

QList<QRect> groupGrid(int n, int width, int height) {
  QList<QRect> out;
  if (n <= 0) return out;
  // A square area counts as portrait, because only a width above the height is landscape.
  const GridShape s = gridShape(n, width > height);
  const int w = (width - (s.columns - 1) * kGap) / s.columns;
  const int h = (height - (s.rows - 1) * kGap) / s.rows;
  const int lastRow = (n - 1) / s.columns;
  // Centres an unfilled last row by half a cell step for each empty cell. Five tiles in 208 by 316
  // make 2 columns and 3 rows of 100 by 100 cells; one cell is empty, so the shift is 108 / 2 = 54
  // and the fifth tile sits at x 54, y 216. A full last row gets a shift of 0.
  const int shift = (s.columns - ((n - 1) % s.columns) - 1) * (w + kGap) / 2;
  for (int i = 0; i < n; ++i) {
    const int column = i % s.columns, row = i / s.columns;
    out.append(QRect(column * (w + kGap) + (row == lastRow ? shift : 0), row * (h + kGap), w, h));
  }
  return out;
}

QString peopleCount(int count) {
  const QString tag = i18n::localeTag();
  // Cuts the tag at a hyphen or an underscore, so "ru-RU" and "ru_RU" both become "ru".
  const QString language = tag.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0);
  if (language == QLatin1String("ru")) {
    // Russian picks the noun by the last digit, except for 11 to 14: 1 and 21 take the first form
    // below, 3 and 24 the second, while 5, 11 and 12 keep the default.
    const int ten = count % 10, hundred = count % 100;
    QString word = QStringLiteral("участников");
    if (ten == 1 && hundred != 11) {
      word = QStringLiteral("участник");
    } else if (ten >= 2 && ten <= 4 && (hundred < 12 || hundred > 14)) {
      word = QStringLiteral("участника");
    }
    return QString::number(count) + QLatin1Char(' ') + word;
  }
  if (count == 1) return QStringLiteral("1 ") + i18n::tr(QStringLiteral("participant"));
  return QString::number(count) + QLatin1Char(' ') + i18n::tr(QStringLiteral("participants"));
}

QString joinNotice(const std::exception& error) {
  QString own = QString::fromUtf8(error.what());
  QString shown = own;
  // For a server error the table is searched in error(), while the user would be shown the fuller
  // toString(). Other exceptions use what() for both.
  if (const auto* api = dynamic_cast<const ApiException*>(&error)) {
    own = api->error();
    shown = api->toString();
  }
  // The first matching row wins, and the match is a case-sensitive part of the error text, so
  // these words are tied to the wording of the errors. An error that matches no row is shown in
  // full after "Could not join the call".
  const std::pair<const char*, const char*> table[] = {
      {"full", "The call is full."},
      {"another call", "You are in another call."},
      {"busy", "You are in another call."},
      {"admins", "Only admins start a call in this channel."},
      {"not found", "This server has no group calls yet. Update the server."},
  };
  for (const auto& [words, notice] : table)
    if (own.contains(QLatin1String(words))) return i18n::tr(QString::fromLatin1(notice));
  return i18n::tr(QStringLiteral("Could not join the call")) + QStringLiteral(": ") + shown;
}

QCoro::Task<> joinGroupCall(QWidget* context, AppState& app, qint64 chatId, bool video) {
  const QPointer<QWidget> view(context);
  // Failures are only noted inside the catch blocks and shown after them. No exception from the
  // join leaves this coroutine, which matters because the keys start it detached and nobody awaits
  // the result.
  QString notice;
  try {
    QCoro::Task<> joining = app.groupCalls().join(chatId, video);
    co_await std::move(joining);
  } catch (const std::exception& e) {
    notice = joinNotice(e);
    qInfo().noquote() << "group call: not joined:" << e.what();
  } catch (...) {
    notice = i18n::tr(QStringLiteral("Could not join the call"));
    qInfo().noquote() << "group call: not joined";
  }
  // An empty notice means the join succeeded. The widget may have gone during the wait, for
  // example a ringing panel whose ring has ended, and then the failure is only logged.
  if (notice.isEmpty() || !view || !StillShown(view)) co_return;
  widgets::toast(view, notice);
}

// --- Keys -----------------------------------------------------------------

CallKey::CallKey(QString icon, QString label, QColor fill, QColor iconColor, int size,
                 std::function<void()> action, QWidget* parent)
    : QWidget(parent),
      _icon(std::move(icon)),
      _label(std::move(label)),
      _fill(std::move(fill)),
      _iconColor(std::move(iconColor)) {
  setObjectName(QStringLiteral("groupKey"));
  // A key without a label gets an empty accessible name here, so its creator has to set one, as
  // the call screen does for its putAway key.
  setAccessibleName(_label);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  _circle = new GroupCallCircle(*this, size, std::move(action), nullptr);
  _circle->setAccessibleName(_label);
  auto* press = new Pressable(_circle, 0.9, this);
  press->setFixedSize(size, size);
  column->addWidget(press, 0, Qt::AlignHCenter);
  auto* text = whiteText(QString(), 12, 500, this);
  text->setAlignment(Qt::AlignHCenter);
  // The label may be wider than its circle, but only up to a limit: 64 pixels for a circle of 40.
  // Anything longer is elided.
  text->setText(text->fontMetrics().elidedText(_label, Qt::ElideRight, std::max(size + 24, 60)));
  column->addWidget(text, 0, Qt::AlignHCenter);
}

QSize CallKey::sizeHint() const {
  // Leaves 8 for the spacing and 16 for the label line: a circle of 40 hints 56 by 64.
  return QSize(_circle->width() + 16, _circle->height() + 8 + 16);
}

// --- Tile -----------------------------------------------------------------

GroupTile::GroupTile(AppState& app, GroupPerson person, bool me, QWidget* parent)
    : QWidget(parent),
      _app(app),
      _person(std::move(person)),
      _me(me),
      _glide(new Animation(kGlide, this)),
      _outline(new Animation(kOutline, this)) {
  setObjectName(QStringLiteral("tile%1").arg(_person.userId));
  // The glide only supplies t; the rectangles come from _from and _target, which moveTo() sets
  // before it starts the animation.
  connect(_glide, &Animation::ticked, this,
          [this](double t) { setGeometry(lerp(_from, _target, motion::easeOutCubic(t))); });
  connect(_outline, &Animation::ticked, this, qOverload<>(&QWidget::update));
  // Set before refresh(), which animates the outline only on a change. A tile made for someone
  // already speaking thus starts with the full green line.
  _speaking = speaking();
  _outline->setValue(_speaking ? 1 : 0);
  refresh();
}

bool GroupTile::speaking() const {
  // A muted person never counts as speaking, even while the controller still lists the id.
  return _person.mic && _app.groupCalls().speaking().contains(_engineId());
}

bool GroupTile::picture() const {
  const auto& engine = _app.groupCalls().engine();
  // There may be no engine yet, so it is tested before it is asked.
  return _person.cam && engine && engine->hasPicture(_engineId());
}

bool GroupTile::connecting() const {
  // This user has no link to themselves, so the own tile is left out and never shows a spinner.
  return !_me && !_app.groupCalls().hasLink(_person.userId);
}

VideoView* GroupTile::video() const {
  return _video;
}

QString GroupTile::name() const {
  return _me ? i18n::tr(QStringLiteral("You")) : _person.name;
}

void GroupTile::setPerson(GroupPerson person) {
  _person = std::move(person);
  refresh();
}

void GroupTile::refresh() {
  const auto& engine = _app.groupCalls().engine();
  // A new view only when the surface behind it changed.
  VideoView* fresh = engine ? engine->view(_engineId(), this) : nullptr;
  // The engine is asked for a view on each refresh. When its surface is the one already shown, the
  // new view is thrown away and the old one stays; otherwise the old view goes, also when the
  // engine gave none.
  if (fresh && _video && fresh->surface() == _video->surface()) {
    delete fresh;
  } else {
    delete _video;
    _video = fresh;
    // A child added to a parent that is already visible stays hidden until it is shown.
    if (_video) _video->show();
  }
  const bool speakingNow = speaking();
  if (speakingNow != _speaking) {
    _speaking = speakingNow;
    _outline->setDuration(motionTime(this, int(kOutline.count())));
    // With no motion time there is nothing to run, so the outline jumps straight to its end value.
    if (_outline->duration().count() == 0) {
      _outline->setValue(_speaking ? 1 : 0);
    } else if (_speaking) {
      _outline->forward();
    } else {
      _outline->reverse();
    }
  }
  if (connecting() && !_spinner) {
    _spinner = new Spinner(this);
    _spinner->show();
  } else if (!connecting() && _spinner) {
    delete _spinner;
    _spinner = nullptr;
  }
  // Comes after the video view and spinner are settled, since _place() positions whichever of them
  // exist now.
  _place();
  update();
}

void GroupTile::moveTo(const QRect& target) {
  // Only a tile that has arrived is left alone. One still gliding to the same target starts a new
  // glide from where it is now.
  if (target == _target && geometry() == target) return;
  _from = geometry();
  _target = target;
  const auto time = motionTime(this, int(kGlide.count()));
  if (time.count() == 0 || _from.isEmpty()) {
    // Stopped before the jump, or the next tick of a running glide would overwrite the geometry
    // again.
    _glide->stop();
    setGeometry(target);
    return;
  }
  _glide->setDuration(time);
  _glide->forward(0);
}

void GroupTile::resizeEvent(QResizeEvent*) {
  // A glide that changes the size comes through here on its ticks, so the contents follow the tile
  // while it moves.
  _place();
}

void GroupTile::_place() {
  // The avatar takes 46% of the shorter side within 36 to 110: a 200 by 300 tile gets 92, a
  // shorter side of 60 gets 36 and one of 400 gets 110.
  const int size = std::clamp(int(std::min(width(), height()) * 0.46), 36, 110);
  // The size is fixed when an Avatar is built, so a new size needs a new one. An unchanged size
  // keeps the old widget.
  if (size != _avatarSize || !_avatar) {
    delete _avatar;
    _avatar = new Avatar(app_media::of(_app), _person.name, _person.userId, _person.avatarFile, size, false,
                         false, this);
    _avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    _avatarSize = size;
  }
  // Both are needed: a view can exist before its first picture, and until then the avatar stays in
  // front.
  const bool fills = picture() && _video;
  if (_video) {
    if (fills) {
      // The inset of 2 leaves room for the border, and the mask's radius of 14 is the tile's 16
      // less that inset. The mask is needed because a child is not clipped to the round corners
      // its parent paints.
      _video->setGeometry(rect().adjusted(2, 2, -2, -2));
      QPainterPath path;
      path.addRoundedRect(QRectF(_video->rect()), 14, 14);
      _video->setMask(QRegion(path.toFillPolygon().toPolygon()));
    } else {
      _video->clearMask();
      // Without a picture the view is kept but shrunk to one pixel, so it is at hand when the
      // picture comes.
      _video->setGeometry(0, 0, 1, 1);
    }
    // The stacking is set anew each time, since children are created at different moments: video
    // lowest, then avatar, name tag and spinner.
    _video->lower();
  }
  _avatar->setVisible(!fills);
  _avatar->setGeometry((width() - size) / 2, (height() - size) / 2, size, size);
  _avatar->raise();
  if (!_tag) _tag = new NameTag(this);
  auto* tag = static_cast<NameTag*>(_tag);
  tag->set(name(), !_person.mic, std::max(24, width() - 20));
  tag->move(10, height() - tag->height() - 10);
  tag->show();
  tag->raise();
  if (_spinner) {
    _spinner->setGeometry(width() - Spinner::kSize - 10, 10, Spinner::kSize, Spinner::kSize);
    _spinner->raise();
  }
}

void GroupTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double t = _outline->value();
  // The line grows from 1 to 3 pixels as t goes from 0 to 1. The box shrinks by half the pen, 1.5
  // at most, so the stroke stays inside the widget.
  const double pen = 1 + 2 * t;
  const QRectF box = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
  const QColor faint(255, 255, 255, 36);
  const QColor green = QColor::fromRgba(kGreen);
  QColor line;
  line.setRgbF(faint.redF() + (green.redF() - faint.redF()) * t,
               faint.greenF() + (green.greenF() - faint.greenF()) * t,
               faint.blueF() + (green.blueF() - faint.blueF()) * t,
               faint.alphaF() + (green.alphaF() - faint.alphaF()) * t);
  p.setBrush(QColor::fromRgba(kFill));
  p.setPen(QPen(line, pen));
  p.drawRoundedRect(box, 16, 16);
}

// --- Call screen ----------------------------------------------------------

GroupCallScreen::GroupCallScreen(AppState& app, QWidget* parent)
    : QWidget(parent), _app(app), _tick(new Timer(this)) {
  setObjectName(QStringLiteral("groupCallScreen"));
  setAttribute(Qt::WA_StyledBackground, false);
  _down = new CallKey(
      QStringLiteral("arrow_down"), QString(), kFaintGlass, Qt::white, 40,
      [this] { _app.groupCalls().minimize(true); }, this);
  _down->setObjectName(QStringLiteral("putAway"));
  _down->setToolTip(i18n::tr(QStringLiteral("Put the call away")));
  _down->setAccessibleName(i18n::tr(QStringLiteral("Put the call away")));
  _title = whiteText(QString(), 18, 700, this);
  _title->setObjectName(QStringLiteral("callTitle"));
  _status = whiteText(QString(), 13, 400, this);
  _status->setObjectName(QStringLiteral("callStatus"));
  _status->setStyleSheet(QStringLiteral("color: rgba(255,255,255,0.7); background: transparent;"));
  _alone = whiteText(i18n::tr(QStringLiteral("Nobody else has joined yet.")), 14, 400, this);
  _alone->setObjectName(QStringLiteral("aloneLine"));
  _alone->setAlignment(Qt::AlignCenter);
  _grid = new QWidget(this);
  _grid->setObjectName(QStringLiteral("tileGrid"));
  _keys = nullptr;
  _tick->setSingleShot(false);
  // The call's running time changes without any signal from the controller, so the status line is
  // written again each second.
  connect(_tick, &Timer::timeout, this, [this] { _status->setText(status()); });
  _tick->start(std::chrono::milliseconds(1000));
  // The header keeps clear of the window's own buttons.
  connect(&host::windowControls(), &ObservableDouble::changed, this, [this] { resizeEvent(nullptr); });
  // Escape only puts the call away; leaving takes the Leave key.
  widgets::closeOnEscape(this, [this] { _app.groupCalls().minimize(true); });
  // Has to be last: it uses the labels and the grid made above, and builds the first row of keys.
  refresh();
}

QString GroupCallScreen::title() const {
  const auto& chatId = _app.groupCalls().chatId();
  const Chat* chat = chatId ? _app.chatById(*chatId) : nullptr;
  return chat ? chat->title : i18n::tr(QStringLiteral("Group call"));
}

QString GroupCallScreen::status() const {
  const GroupCallController& calls = _app.groupCalls();
  if (calls.joining()) return i18n::tr(QStringLiteral("Connecting…"));
  // A clock set back after the join would give a negative time, so it is held at 0. The same 0
  // stands in before there is a join time.
  const qint64 ms = calls.joinedAt() ? std::max<qint64>(0, clock::now() - *calls.joinedAt()) : 0;
  return peopleCount(int(shownPeople(_app).size())) + QStringLiteral(" · ") + media::clock(ms);
}

bool GroupCallScreen::alone() const {
  const QList<std::pair<GroupPerson, bool>> people = shownPeople(_app);
  // The one person shown must be this user, so a single other person, with the own account
  // unknown, does not count as alone.
  return people.size() == 1 && people.first().second && !_app.groupCalls().joining();
}

QList<CallKey*> GroupCallScreen::keys() const {
  return _keys ? _keys->findChildren<CallKey*>() : QList<CallKey*>();
}

QList<GroupTile*> GroupCallScreen::tiles() const {
  return _tiles;
}

void GroupCallScreen::refresh() {
  _title->setText(
      _title->fontMetrics().elidedText(title(), Qt::ElideRight, std::max(40, _title->width() - 10)));
  _status->setText(status());
  // Not after others came and went: someone did join.
  _alone->setHidden(!alone() || _app.groupCalls().othersCame());
  // Tiles by user id, kept across changes so that they glide.
  const QList<std::pair<GroupPerson, bool>> people = shownPeople(_app);
  QList<GroupTile*> next;
  for (const auto& [person, me] : people) {
    GroupTile* tile = nullptr;
    // Matched by id and by the own flag together, because a tile's own flag is given only when it
    // is built.
    for (GroupTile* t : std::as_const(_tiles))
      if (t->person().userId == person.userId && t->isMe() == me) tile = t;
    if (tile) {
      tile->setPerson(person);
    } else {
      tile = new GroupTile(_app, person, me, _grid);
      tile->show();
    }
    next.append(tile);
  }
  // Deletion waits for the event loop, so a tile in the middle of handling an event is not
  // destroyed under it.
  for (GroupTile* t : std::as_const(_tiles))
    if (!next.contains(t)) t->deleteLater();
  _tiles = next;
  _rebuildKeys();
  // Runs after the texts, tiles and keys are settled, because it gives all of them their places.
  // The handler never reads its event, which is why a null one will do.
  resizeEvent(nullptr);
}

void GroupCallScreen::_rebuildKeys() {
  const GroupCallController& calls = _app.groupCalls();
  // The three flags as digits, such as "110" for camera and microphone on and speaker off. The row
  // depends on nothing else, so while they stay the same a refresh leaves the keys alone, also one
  // being pressed.
  const QString shape = QStringLiteral("%1%2%3").arg(calls.camera()).arg(calls.mic()).arg(calls.speaker());
  if (_keys && shape == _keyShape) return;
  _keyShape = shape;
  delete _keys;
  GroupCallController* c = &_app.groupCalls();
  // The actions hold the controller weakly and do nothing once it is gone.
  const QPointer<GroupCallController> gc(c);
  QList<CallKey*> keys;
  const bool cam = calls.camera(), mic = calls.mic(), speaker = calls.speaker();
  keys << new CallKey(cam ? QStringLiteral("video") : QStringLiteral("video_off"),
                      i18n::tr(QStringLiteral("Camera")), cam ? QColor(Qt::white) : kGlass,
                      cam ? Qt::black : Qt::white, kKeySize, [gc] {
                        if (gc) detached(gc->toggleCamera());
                      });
  // Flip exists only while the camera is on, so the row has four keys or five.
  if (cam)
    keys << new CallKey(QStringLiteral("devices"), i18n::tr(QStringLiteral("Flip")), kGlass, Qt::white,
                        kKeySize, [gc] {
                          if (gc) detached(gc->switchCamera());
                        });
  // White marks opposite states on the two keys: the camera key is white while on, the microphone
  // key while muted.
  keys << new CallKey(mic ? QStringLiteral("mic") : QStringLiteral("mic_off"),
                      mic ? i18n::tr(QStringLiteral("Mute")) : i18n::tr(QStringLiteral("Unmute")),
                      mic ? kGlass : QColor(Qt::white), mic ? Qt::white : Qt::black, kKeySize, [gc] {
                        if (gc) detached(gc->toggleMic());
                      });
  keys << new CallKey(speaker ? QStringLiteral("speaker") : QStringLiteral("ear"),
                      i18n::tr(QStringLiteral("Speaker")), speaker ? kGlass : kFaintGlass, Qt::white,
                      kKeySize, [gc] {
                        if (gc) detached(gc->toggleSpeaker());
                      });
  keys << new CallKey(QStringLiteral("end_call"), i18n::tr(QStringLiteral("Leave")), QColor::fromRgba(kRed),
                      Qt::white, kKeySize, [gc] {
                        if (gc) detached(gc->leave());
                      });
  _keys = keyRow(keys, this);
  _keys->show();
}

QRect GroupCallScreen::gridArea() const {
  // The top is 36 + 52 + 4 = 92. Below, the key row's height must be reckoned as in resizeEvent(),
  // or the grid and the keys would overlap or drift apart.
  const int top = kTop + kHeader + 4;
  const int keysTop = height() - kBottom - (kKeySize + 8 + 18);
  // isHidden() tells whether the line itself was hidden, so the answer is right even before the
  // screen is first shown, when nothing is visible yet.
  const int bottom = keysTop - (_alone->isHidden() ? 0 : kAloneLine) - 4;
  return QRect(8, top, std::max(0, width() - 16), std::max(0, bottom - top));
}

void GroupCallScreen::resizeEvent(QResizeEvent*) {
  const int inset = WindowCorner::insetFor(this);
  _down->setGeometry(12 + inset, kTop + 6, 40, 40);
  // The 80 is the 64 pixels to the left of the texts plus 16 kept free on the right.
  const int textWidth = std::max(0, width() - 80 - inset);
  _title->setGeometry(64 + inset, kTop + 4, textWidth, 24);
  // Shortened again from the full title, not from the label's text, which may already have been
  // cut.
  _title->setText(_title->fontMetrics().elidedText(title(), Qt::ElideRight, std::max(40, textWidth - 10)));
  _status->setGeometry(64 + inset, kTop + 28, textWidth, 18);
  const int keysH = kKeySize + 8 + 18;
  const int keysW = std::min(kKeysWidth, width() - 24);
  if (_keys) _keys->setGeometry((width() - keysW) / 2, height() - kBottom - keysH, keysW, keysH);
  // Worked out once and used for both the grid and the line below it. The tiles come last, as they
  // are laid out from the grid's new size.
  const QRect area = gridArea();
  _alone->setGeometry(0, area.bottom() + 4, width(), kAloneLine);
  _grid->setGeometry(area);
  _layoutTiles();
}

void GroupCallScreen::_layoutTiles() {
  const QList<QRect> places = groupGrid(int(_tiles.size()), _grid->width(), _grid->height());
  for (int i = 0; i < _tiles.size(); ++i)
    _tiles[i]->moveTo(places.value(i));
}

void GroupCallScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(kBackground));
}

// --- Ring -----------------------------------------------------------------

RingingPanel::RingingPanel(AppState& app, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("groupRinging"));
  const GroupCallController& calls = app.groupCalls();
  // Copied once while the panel is built. The panel does not follow later changes; the overlay
  // replaces it when the ring it stands for changes.
  const GroupCallInfo call = calls.ringing().value_or(GroupCallInfo());
  const Chat* chat = app.chatById(call.chatId);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, kTop, 24, 32);
  column->setSpacing(12);
  column->addStretch(2);
  // A peer's own picture goes before the chat's. For a chat this user does not have, the avatar is
  // made from the ring's title and the chat id.
  Avatar* avatar =
      chat ? new Avatar(app_media::of(app), chat->title, chat->peer ? chat->peer->id : chat->id * 7 + 3,
                        chat->peer && chat->peer->avatarFile ? chat->peer->avatarFile : chat->avatarFile,
                        kAvatar, false, false, this)
           : new Avatar(app_media::of(app), calls.ringTitle(), call.chatId, std::nullopt, kAvatar, false,
                        false, this);
  avatar->setFixedSize(kAvatar, kAvatar);
  column->addWidget(avatar, 0, Qt::AlignHCenter);
  auto* title = whiteText(calls.ringTitle(), 28, 700, this);
  title->setObjectName(QStringLiteral("ringTitle"));
  title->setAlignment(Qt::AlignCenter);
  title->setWordWrap(true);
  // Room for two wrapped lines and 4 spare pixels, so a long title cannot push the keys down.
  title->setMaximumHeight(title->fontMetrics().lineSpacing() * 2 + 4);
  column->addWidget(title);
  auto* kind = whiteText(QString(), 16, 400, this);
  kind->setObjectName(QStringLiteral("ringKind"));
  kind->setAlignment(Qt::AlignCenter);
  QString kindLine =
      call.video ? i18n::tr(QStringLiteral("Group video call")) : i18n::tr(QStringLiteral("Group call"));
  // Adds the name of whoever started the call, as in "Group call · Ann". If that person is not in
  // the list or has no name, the line stays as it is.
  for (const GroupPerson& p : call.people) {
    if (p.userId != call.startedBy) continue;
    if (!p.name.isEmpty()) kindLine += QStringLiteral(" · ") + p.name;
    break;
  }
  kind->setText(kindLine);
  kind->setStyleSheet(QStringLiteral("color: rgba(255,255,255,0.75); background: transparent;"));
  column->addWidget(kind);
  column->addStretch(3);
  GroupCallController* c = &app.groupCalls();
  const QPointer<GroupCallController> gc(c);
  AppState* state = &app;
  const qint64 chatId = call.chatId;
  const bool video = call.video;
  QList<CallKey*> keys;
  keys << new CallKey(QStringLiteral("close"), i18n::tr(QStringLiteral("Ignore")), QColor::fromRgba(kRed),
                      Qt::white, kKeySize, [gc] {
                        // Only ends the ringing here; nothing is joined or left.
                        if (gc) gc->stopRinging();
                      });
  // A video call can also be joined with sound only, so it offers three keys where a voice call
  // has two.
  if (video)
    keys << new CallKey(QStringLiteral("calls"), i18n::tr(QStringLiteral("Without video")), kGlass, Qt::white,
                        kKeySize,
                        [this, state, chatId] { detached(joinGroupCall(this, *state, chatId, false)); });
  keys << new CallKey(video ? QStringLiteral("video") : QStringLiteral("calls"),
                      i18n::tr(QStringLiteral("Join")), QColor::fromRgba(GroupTile::kGreen), Qt::white,
                      kKeySize,
                      [this, state, chatId, video] { detached(joinGroupCall(this, *state, chatId, video)); });
  QWidget* row = keyRow(keys, this);
  row->setMaximumWidth(kKeysWidth);
  column->addWidget(row, 0, Qt::AlignHCenter);
  // The row is centred and would otherwise shrink to its hint. Two keys ask for 220 pixels and
  // three for 330, unless kKeysWidth is less.
  row->setMinimumWidth(std::min(kKeysWidth, int(keys.size()) * 110));
}

QList<CallKey*> RingingPanel::keys() const {
  // The search goes down through the key row, whose children the keys are.
  return findChildren<CallKey*>();
}

QString RingingPanel::kindText() const {
  auto* l = findChild<QLabel*>(QStringLiteral("ringKind"));
  return l ? l->text() : QString();
}

void RingingPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor::fromRgba(GroupCallScreen::kBackground));
}

// --- Lost note --------------------------------------------------------------

LostNote::LostNote(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("lostNote"));
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(12);
  auto* icon = new LkIcon(QStringLiteral("end_call"), 22, QColor::fromRgba(kLightRed), this);
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* text = whiteText(
      i18n::tr(QStringLiteral("You left the call: it was joined from another device, or the line was lost.")),
      14, 500, this);
  // Wrapping makes the height depend on the width, which is why the overlay asks for
  // heightForWidth() when it places the note.
  text->setWordWrap(true);
  text->setObjectName(QStringLiteral("lostText"));
  row->addWidget(text, 1);
}

void LostNote::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // A faint dark shape starts 2 pixels lower and the card covers all but its lowest 2 pixels,
  // which leaves a narrow shadow under the note.
  p.setBrush(QColor(0, 0, 0, 60));
  p.drawRoundedRect(QRectF(rect()).adjusted(0, 2, 0, 0), 16, 16);
  p.setBrush(QColor(0x23, 0x29, 0x3A));
  p.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, -2), 16, 16);
}

void LostNote::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) _app.groupCalls().clearLost();
}

// --- Overlay ----------------------------------------------------------------

GroupCallOverlay::GroupCallOverlay(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("groupCallOverlay"));
  connect(&_app.groupCalls(), &GroupCallController::changed, this, [this] { _refresh(); });
  _refresh();
}

bool GroupCallOverlay::covers(AppState& app) {
  return app.groupCalls().covering();
}

// The order is the priority: a ring goes over a lost note, and both go over the running call, even
// a minimized one. Joining already counts as a call, so the screen can show "Connecting…" before
// there is a call id.
GroupCallOverlay::Shows GroupCallOverlay::choose(const GroupCallController& calls) {
  if (calls.ringing()) return Shows::ringing;
  if (!calls.lost().isEmpty()) return Shows::lost;
  if ((!calls.callId() && !calls.joining()) || calls.minimized()) return Shows::nothing;
  return Shows::screen;
}

void GroupCallOverlay::_refresh() {
  const Shows next = choose(_app.groupCalls());
  // Children that no longer fit are removed first, so at most one is left. They are deleted later
  // because the change may come from a key inside that very child, and the pointer is cleared at
  // once so the next ring or call builds a new one.
  if (next != Shows::ringing && _ringing) {
    _ringing->deleteLater();
    _ringing = nullptr;
  }
  if (next != Shows::lost && _note) {
    _note->deleteLater();
    _note = nullptr;
  }
  if (next != Shows::screen && _screen) {
    _screen->deleteLater();
    _screen = nullptr;
  }
  _shows = next;
  switch (next) {
    case Shows::ringing: {
      // choose() returns ringing only when there is a ring, so the optional holds a value here.
      const GroupCallInfo& call = *_app.groupCalls().ringing();
      // Made of the ring's fields that call for a new panel. The people are not among them, so
      // someone joining during the ring does not rebuild the panel under the user's hand.
      const QString key = QStringLiteral("%1/%2/%3/%4/%5")
                              .arg(call.id)
                              .arg(call.chatId)
                              .arg(call.video)
                              .arg(call.startedBy)
                              .arg(_app.groupCalls().ringTitle());
      if (!_ringing || key != _ringKey) {
        delete _ringing;
        _ringing = new RingingPanel(_app, this);
        _ringKey = key;
        _ringing->show();
      }
      break;
    }
    case Shows::lost:
      // The note's text is fixed, so an existing one needs no refresh.
      if (!_note) {
        _note = new LostNote(_app, this);
        _note->show();
      }
      break;
    case Shows::screen:
      if (!_screen) {
        _screen = new GroupCallScreen(_app, this);
        _screen->show();
      } else {
        // The screen is refreshed rather than rebuilt, or its tiles would lose their video views
        // and could not glide to new places.
        _screen->refresh();
      }
      break;
    case Shows::nothing:
      break;
  }
  setVisible(next != Shows::nothing);
  _place();
}

void GroupCallOverlay::_place() {
  if (_ringing) _ringing->setGeometry(rect());
  if (_screen) _screen->setGeometry(rect());
  if (_note) {
    // Leaves 12 pixels on each side within 200 to 440: an overlay 300 wide gives 276, one of 1000
    // gives 440.
    const int w = std::clamp(width() - 24, 200, 440);
    const int h =
        std::max(56, _note->heightForWidth(w) > 0 ? _note->heightForWidth(w) : _note->sizeHint().height());
    _note->setGeometry((width() - w) / 2, kTop + 8, w, h);
    // The overlay is larger than the note. The mask cuts it down to the note's rectangle, so the
    // rest of the window stays visible and takes clicks.
    setMask(_note->geometry());
  } else {
    // The ringing panel and the screen fill the whole overlay, so a mask left from an earlier note
    // would hide most of them.
    clearMask();
  }
}

void GroupCallOverlay::resizeEvent(QResizeEvent*) {
  _place();
}

}  // namespace lk
