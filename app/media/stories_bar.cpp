/*
 * Draws the row of story circles and leads from it into the publish page and the viewer.
 * StoriesBar rebuilds the whole row from the app state when the state reports a change in the
 * stories; its circles hold only callbacks, so a tap runs straight into addStory or openStories.
 * addStory waits for a picked file and then for the publish page, while openStories pushes the
 * viewer and returns at once. Both need a Navigator above the given widget and do nothing without
 * one.
 */
#include "media/stories_bar.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>

#include "base/i18n.h"
#include "base/platform.h"
#include "core/app_media.h"
#include "core/state.h"
#include "kit/avatar.h"
#include "kit/completer.h"
#include "kit/navigator.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "media/story_viewer.h"

namespace lk {

using namespace stories_bar;
using i18n::tr;

namespace {

// Made at first use and empty until setPicker fills it; addStory reads empty as the system dialog.
Picker& picker() {
  static Picker p;
  return p;
}

// Turns the dialog's signals into something to await: open() returns at once, finished completes
// the Completer, and the coroutine then answers its list. A cancelled dialog answers an empty
// list. The Completer is captured by value, so the handlers do not reach into the coroutine's
// locals.
QCoro::Task<QList<Picked>> systemDialog(QWidget* context) {
  auto* dialog = new QFileDialog(context ? context->window() : nullptr);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setMimeTypeFilters({QStringLiteral("image/*"), QStringLiteral("video/*")});
  dialog->setNameFilter(tr("Media") +
                        QStringLiteral(" (*.jpg *.jpeg *.png *.gif *.webp *.heic *.heif *.mp4 *.mov *.m4v "
                                       "*.webm *.mkv *.3gp)"));
  // Local files only: the upload reads the chosen path.
  dialog->setSupportedSchemes({QStringLiteral("file")});
  dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
  const Completer<QList<Picked>> picked;
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, picked](int result) {
    QList<Picked> out;
    if (result == QDialog::Accepted) {
      // The name is what follows the last slash: "/a/b.jpg" gives "b.jpg". Without a slash
      // lastIndexOf is -1, and mid(0) keeps the whole path.
      for (const QString& path : dialog->selectedFiles())
        out.append({path.mid(path.lastIndexOf(QLatin1Char('/')) + 1), path});
    }
    picked.complete(out);
  });
  // The dialog can be destroyed along with its parent window before it finishes; without this the
  // awaiting coroutine would hang for good.
  QObject::connect(dialog, &QObject::destroyed, [picked] { picked.complete({}); });
  dialog->open();
  co_return co_await picked.wait();
}

// The login stands in for a blank display name. Trimming comes before the search, so " Blue Whale"
// gives "Blue" and not an empty word.
QString firstWord(const User& user) {
  const QString name = (user.displayName.trimmed().isEmpty() ? user.login : user.displayName).trimmed();
  const qsizetype space = name.indexOf(QLatin1Char(' '));
  return space < 0 ? name : name.left(space);
}

// Shared by measuring and painting, so that the text elided in shownLabel fits when paintEvent
// draws it.
QFont labelFont(const QWidget* w) {
  QFont f = w->font();
  f.setPixelSize(12);
  return f;
}

// Drops the page's result, which leaves a plain task for openStories to detach.
QCoro::Task<> pushed(Navigator* nav, Route route) {
  QCoro::Task<QVariant> pushing = nav->push(std::move(route));
  co_await std::move(pushing);
}

}  // namespace

void stories_bar::setPicker(Picker p) {
  picker() = std::move(p);
}

// ---- StoryCircle

StoryCircle::StoryCircle(AppState& app, User user, QString label, std::function<Ring()> ring,
                         std::function<void()> onTap, bool addBadge, std::function<void()> onBadge, int width,
                         QWidget* parent)
    : QWidget(parent),
      _user(std::move(user)),
      _label(std::move(label)),
      _ring(std::move(ring)),
      _onTap(std::move(onTap)),
      _addBadge(addBadge),
      _onBadge(std::move(onBadge)),
      _width(width) {
  setFixedSize(sizeHint());
  setCursor(Qt::PointingHandCursor);
  const QString name = _user.displayName.isEmpty() ? _user.login : _user.displayName;
  auto* avatar =
      new Avatar(app_media::of(app), name, _user.id, _user.avatarFile, kAvatar, false, false, this);
  // The avatar covers most of the circle; presses must pass through it to reach the handlers here.
  avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
  avatar->setGeometry(avatarRect());
}

QSize StoryCircle::sizeHint() const {
  return {_width, kHeight};
}

// Centres the avatar across the width and inside the ring box. For a width of 86: x = (86 - 58) /
// 2 = 14, and y = 8 + (70 - 58) / 2 = 14.
QRect StoryCircle::avatarRect() const {
  return {(_width - kAvatar) / 2, kPad + (kRingBox - kAvatar) / 2, kAvatar, kAvatar};
}

// QRect's right() and bottom() are the last pixel inside. At width 100 the avatar ends at x 78 and
// y 71, so the badge starts at (61, 54) and hangs over the avatar by 2 pixels on both sides.
QRect StoryCircle::badgeRect() const {
  const QRect a = avatarRect();
  return {a.right() - kBadge + 3, a.bottom() - kBadge + 3, kBadge, kBadge};
}

QString StoryCircle::shownLabel() const {
  return QFontMetrics(labelFont(this)).elidedText(_label, Qt::ElideRight, _width - 8);
}

void StoryCircle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The pen is centred on this box, hence half its width on top of the gap: 3 + 1.25 a side makes
  // 66.5. The stroke's outer edge is then 69 across, within the 70 of kRingBox.
  const QRectF ringBox = QRectF(avatarRect())
                             .adjusted(-kRingGap - kRingWidth / 2, -kRingGap - kRingWidth / 2,
                                       kRingGap + kRingWidth / 2, kRingGap + kRingWidth / 2);
  // No brush is set yet, so the rings stay hollow; the badge, which sets one, has to come after
  // them.
  switch (ring()) {
    case Ring::unseen: {
      QLinearGradient g(ringBox.topLeft(), ringBox.bottomRight());
      g.setColorAt(0, QColor::fromRgba(kGradientFrom));
      g.setColorAt(1, QColor::fromRgba(kGradientTo));
      p.setPen(QPen(QBrush(g), kRingWidth));
      p.drawEllipse(ringBox);
      break;
    }
    case Ring::seen:
      p.setPen(QPen(QColor::fromRgba(kSeenRing), kRingWidth));
      p.drawEllipse(ringBox);
      break;
    case Ring::none:
      break;
  }
  if (_addBadge) {
    const QRectF b = badgeRect();
    // The outline in the window's colour cuts the badge off from the avatar beneath it.
    p.setPen(QPen(palette().color(QPalette::Window), 2));
    p.setBrush(ChatTheme::chat(this).accent);
    p.drawEllipse(b);
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
    const QPointF c = b.center();
    p.drawLine(QPointF(c.x() - 5, c.y()), QPointF(c.x() + 5, c.y()));
    p.drawLine(QPointF(c.x(), c.y() - 5), QPointF(c.x(), c.y() + 5));
  }
  p.setFont(labelFont(this));
  p.setPen(palette().color(QPalette::WindowText));
  const QRect label(4, kPad + kRingBox + kLabelGap, _width - 8, kLabelHeight);
  p.drawText(label, Qt::AlignHCenter | Qt::AlignVCenter, shownLabel());
}

// QWidget ignores a press by default, which would hand it to the parent, and the release with it.
void StoryCircle::mousePressEvent(QMouseEvent* e) {
  e->accept();
}

// A tap counts on release, and only inside the circle, so sliding off cancels it. The badge is
// tested first and ends the handling, or its tap would run the circle's action as well.
void StoryCircle::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  if (_addBadge && badgeRect().contains(e->position().toPoint())) {
    if (_onBadge) _onBadge();
    return;
  }
  if (_onTap) _onTap();
}

// ---- StoriesBar

StoriesBar::StoriesBar(AppState& app, QWidget* parent) : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("storiesBar"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _scroll = new QScrollArea(this);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setWidgetResizable(true);
  _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->viewport()->setAutoFillBackground(false);
  _row = new QWidget;
  _row->setAutoFillBackground(false);
  _rowLayout = new QHBoxLayout(_row);
  _rowLayout->setContentsMargins(4, 0, 4, 0);
  _rowLayout->setSpacing(0);
  _scroll->setWidget(_row);
  layout->addWidget(_scroll);
  connect(&_app, &AppState::updated, this, [this](Changes what) {
    if (what & Change::Stories) _rebuild();
  });
  // At start-up the stories are asked for after the first frame.
  _app.afterRelease(this, [this] { detached(_app.loadStories()); });
  _rebuild();
}

// An empty list that has been loaded still gets the full height, since the circle for a new story
// needs the room.
QSize StoriesBar::sizeHint() const {
  return {kHeight, _app.stories.isEmpty() && !_app.storiesLoaded ? 0 : kHeight};
}

QList<StoryCircle*> StoriesBar::circles() const {
  QList<StoryCircle*> out;
  for (int i = 0; i < _rowLayout->count(); ++i) {
    // The stretch at the end of the row has no widget; the cast of null gives null and skips it.
    if (auto* c = qobject_cast<StoryCircle*>(_rowLayout->itemAt(i)->widget())) out.append(c);
  }
  return out;
}

// Empties the row and fills it anew: the user's two circles first, then the others in the state's
// order. The old circles are hidden at once but deleted later, because the rebuild may be running
// from inside one of their own handlers. takeAt hands over the layout item, so that is deleted
// here.
void StoriesBar::_rebuild() {
  while (QLayoutItem* item = _rowLayout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  setFixedHeight(_app.stories.isEmpty() && !_app.storiesLoaded ? 0 : kHeight);
  AppState* app = &_app;
  // The callbacks check this pointer before they use app, so one that runs after the bar has gone
  // does nothing.
  const QPointer<StoriesBar> self(this);
  const std::optional<User> me = _app.me();
  QList<StoryGroup> others;
  std::optional<StoryGroup> own;
  // Takes the user's own group out, so indexes below count the others alone: from A, me, B the
  // viewer gets A, B and the tap on B opens index 1. Without a signed-in user every group lands in
  // others.
  for (const StoryGroup& g : _app.stories) {
    if (me && g.user.id == me->id) {
      if (!own) own = g;
    } else {
      others.append(g);
    }
  }
  if (me) {
    auto add = [self, app] {
      if (self) detached(addStory(self, *app));
    };
    _rowLayout->addWidget(new StoryCircle(
        _app, *me, tr("New story"), [] { return StoryCircle::Ring::none; }, add, true, add, kNewWidth, _row));
    if (own) {
      const QList<StoryGroup> list{*own};
      _rowLayout->addWidget(new StoryCircle(
          _app, *me, tr("My story"), [] { return StoryCircle::Ring::seen; },
          [self, app, list] {
            if (self) openStories(self, *app, list, 0);
          },
          false, {}, kWidth, _row));
    }
  }
  // The tap captures the list and the index together. A later reload replaces the state's list,
  // but i still points at the group this circle shows.
  for (int i = 0; i < others.size(); ++i) {
    const StoryGroup group = others[i];
    _rowLayout->addWidget(new StoryCircle(
        _app, group.user, firstWord(group.user),
        [group] { return group.allSeen() ? StoryCircle::Ring::seen : StoryCircle::Ring::unseen; },
        [self, app, others, i] {
          if (self) openStories(self, *app, others, i);
        },
        false, {}, kWidth, _row));
  }
  // Takes up the spare width, which keeps a short row at the left edge.
  _rowLayout->addStretch(1);
  updateGeometry();
}

// ---- entry points

QCoro::Task<> addStory(QWidget* context, AppState& app) {
  // The caller may be destroyed while the dialog is open, so it is watched here and tested again
  // after the wait.
  const QPointer<QWidget> caller(context);
  Picker pick = picker() ? picker() : Picker(systemDialog);
  QCoro::Task<QList<Picked>> picking = pick(context);
  const QList<Picked> files = co_await std::move(picking);
  if (files.isEmpty()) co_return;
  const Picked first = files.first();
  // The publish page uploads from a path, so a pick that has only a name ends here.
  if (first.path.isEmpty() || !caller) co_return;
  Navigator* nav = Navigator::of(caller);
  if (!nav) co_return;
  AppState* state = &app;
  Route route =
      widgets::macRoute([state, first] { return new StoryPublish(*state, first.path, first.name); }, true);
  QCoro::Task<QVariant> pushing = nav->push(std::move(route));
  co_await std::move(pushing);
}

// The route takes its own copy of the groups, so the caller's list may go once this returns.
void openStories(QWidget* context, AppState& app, QList<StoryGroup> groups, int index) {
  Navigator* nav = Navigator::of(context);
  if (!nav) return;
  AppState* state = &app;
  Route route = widgets::macRoute([state, groups, index] { return new StoryViewer(*state, groups, index); });
  route.opaque = false;
  detached(pushed(nav, std::move(route)));
}

}  // namespace lk
