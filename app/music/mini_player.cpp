/*
 * Draws the playback disc of a header and the floating panel it opens, both fed by the app's one
 * VoicePlayback object. Each widget listens to its changed signal and runs its _follow, which
 * reads the player afresh, compares that with what it shows and updates the parts that differ. The
 * disc also follows the group call controller, and a minimized call takes precedence over music.
 * Taps and holds go the other way: they call the player or the call controller, or open the panel
 * or the full player page, and the widgets then catch up through the changed signal.
 */
#include "music/mini_player.h"

#include <QBuffer>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "calls/group_calls.h"
#include "core/state.h"
#include "core/track_info.h"
#include "kit/completer.h"
#include "kit/file_image.h"
#include "kit/glass.h"
#include "kit/hold.h"
#include "kit/icons.h"
#include "kit/media.h"
#include "kit/motion.h"
#include "kit/motion_views.h"
#include "kit/overlay.h"
#include "kit/text_style.h"
#include "kit/theme.h"
#include "media/voice.h"
#include "music/player_page.h"

namespace lk {

namespace {
constexpr double kIconShare = 0.42;
constexpr double kFaceInset = 8;  // the face is size − 8
// Darkens a cover so that the white play or pause glyph stays readable on it: int(255 × 0.35)
// gives an alpha of 89.
constexpr double kVeil = 0.35;
constexpr int kPanelRadius = 20;
constexpr int kPanelCover = 44;
constexpr int kButton = 40;

// Taken from the widget's own palette, so the unplayed part of a ring or bar is text colour at 16
// % opacity in light and dark themes alike.
QColor faint(const QWidget* w) {
  QColor c = w->palette().color(QPalette::WindowText);
  c.setAlphaF(0.16);
  return c;
}

void setPixelFont(QWidget* w, int px, int weight = 400) {
  w->setFont(fontOf(w, px, weight));
}

}  // namespace

double mini_player::fraction(qint64 position, qint64 duration) {
  // An unknown length arrives as 0 and would otherwise divide by zero. Position 30000 of 120000
  // gives 0.25; a position past the end gives 1.
  if (duration < 1) return 0;
  return std::clamp(double(position) / double(duration), 0.0, 1.0);
}

int mini_player::panelWidth(int windowWidth) {
  // Keeps the margin on both sides before applying the cap: a 400 wide window leaves 376 and
  // yields 320, one of 300 yields 276, and one of 20 yields 0 instead of a negative width.
  return std::max(0, std::min(windowWidth - 2 * kPanelEdge, kPanelMaxWidth));
}

QImage mini_player::decodeCover(const QByteArray& bytes, int side) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // The reader can report the size before any pixels are decoded, so the scaling below is set in
  // time. Bytes of an unknown format give an invalid size and end here with a null image.
  const QSize full = reader.size();
  if (!full.isValid() || full.isEmpty()) return {};
  // Stays within the reader's allocation limit: a claimed giant is never decoded.
  const QSize limit = QSize(side, side);
  // Expanding makes the result cover the square rather than fit inside it: 1000 × 500 with side 44
  // is read as 88 × 44, and the painters crop the overhang. Pictures already within the limit keep
  // their size.
  if (full.width() > limit.width() || full.height() > limit.height())
    reader.setScaledSize(full.scaled(limit, Qt::KeepAspectRatioByExpanding));
  QImage image = reader.read();
  return image;
}

QHBoxLayout* mini_player::timeRow(QLabel* left, QLabel* right, int px, int weight) {
  auto* row = new QHBoxLayout();
  for (QLabel* l : {left, right}) {
    setPixelFont(l, px, weight);
    l->setForegroundRole(QPalette::PlaceholderText);
  }
  row->addWidget(left);
  row->addStretch(1);
  row->addWidget(right);
  return row;
}

bool musicShows(AppState& app) {
  // The player also plays voice messages, hence the track test at the end. The order matters, as
  // the message is dereferenced after it is known to exist. Both _read and the panel's _follow
  // rely on a true result before they dereference current() themselves.
  const VoicePlayback& v = app.voice();
  return v.currentKey().has_value() && v.current().has_value() && track_info::isAudioTrack(*v.current());
}

void Ring::paint(QPainter& p, const QRectF& box) const {
  // A pen is centred on its path, so the circle moves in by half the stroke; with 2.5 that is 1.25
  // on each side, and the line stays inside the box.
  const QRectF r = box.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(track, stroke));
  p.drawEllipse(r);
  // Without this the round cap would leave a dot at 12 o'clock before playback has moved. Further
  // on, a progress of 0.25 becomes a span of -1440 sixteenths, a quarter turn clockwise.
  if (progress <= 0) return;
  p.setPen(QPen(played, stroke, Qt::SolidLine, Qt::RoundCap));
  // Qt angles run counter-clockwise from 3 o'clock in 1/16 degrees.
  p.drawArc(r, 90 * 16, -int(std::lround(std::clamp(progress, 0.0, 1.0) * 360 * 16)));
}

// --- the disc ----------------------------------------------------------------

class DiscFace : public QWidget {
 public:
  DiscFace(NowPlayingDisc& disc, QWidget* parent) : QWidget(parent), _disc(disc) {
    // The Hold around the face handles the presses, so the face lets them through.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // Counts real paints for paints(), which shows whether _follow skips updates that change
    // nothing.
    ++_disc._paints;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, width(), height());
    const auto& s = _disc._shown;
    if (s.face == NowPlayingDisc::Face::call) {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor::fromRgb(mini_player::kCallGreen));
      p.drawEllipse(box);
      icons::paint(p, box, QStringLiteral("calls"), width() * kIconShare, Qt::white);
      return;
    }
    if (s.face != NowPlayingDisc::Face::music) return;
    const ChatColors& colors = ChatTheme::chat(this);
    Ring{s.progress, 2.5, colors.accent, faint(this)}.paint(p, box);
    const QRectF inner = box.adjusted(kFaceInset / 2, kFaceInset / 2, -kFaceInset / 2, -kFaceInset / 2);
    QPainterPath clip;
    clip.addEllipse(inner);
    p.save();
    p.setClipPath(clip);
    if (!_disc._cover.isNull()) {
      const QSizeF src = _disc._cover.size();
      // The larger of the two ratios fills the circle: a 100 × 50 cover in a 40 × 40 box takes 0.8
      // and is drawn 80 × 40 about the centre, with both ends cut off by the clip.
      const double k = std::max(inner.width() / src.width(), inner.height() / src.height());
      const QSizeF drawn = src * k;
      p.drawImage(QRectF(inner.center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn),
                  _disc._cover);
      p.fillRect(inner, QColor(0, 0, 0, int(255 * kVeil)));
    } else {
      p.fillRect(inner, colors.accent);
    }
    // Drops the circular clip before the glyph is drawn.
    p.restore();
    // While the track loads, the spinner lies over this spot in place of a glyph.
    if (!s.loading)
      icons::paint(p, inner, s.playing ? QStringLiteral("pause") : QStringLiteral("play"),
                   inner.width() * kIconShare, Qt::white);
  }

 private:
  NowPlayingDisc& _disc;
};

NowPlayingDisc::NowPlayingDisc(AppState& app, double size, double spacing, QWidget* parent)
    : QWidget(parent), _app(app), _size(size), _spacing(spacing) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  const int side = int(std::lround(_size));
  // The face is wrapped twice: Hold tells a tap from a long press, and Pressable around it gives
  // the pressed look. Only the outer one is placed in the disc, at the left, which leaves the
  // spacing free on the right.
  _face = new DiscFace(*this, nullptr);
  _face->setFixedSize(side, side);
  auto* hold = new Hold([this](QPoint) { _hold(); }, [this] { _tap(); }, {}, _face, nullptr);
  hold->setFixedSize(side, side);
  _press = new Pressable(hold, mini_player::kPressed, this);
  _press->setGeometry(0, 0, side, side);
  _spinner = new Spinner(this);
  // The spinner is created last and so lies on top of the button; without this it would swallow
  // taps while a track loads.
  _spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
  _spinner->setGeometry(QRect(QPoint((side - Spinner::kSize) / 2, (side - Spinner::kSize) / 2),
                              QSize(Spinner::kSize, Spinner::kSize)));
  _spinner->hide();
  connect(&_app.voice(), &VoicePlayback::changed, this, [this] { _follow(); });
  connect(&_app.groupCalls(), &GroupCallController::changed, this, [this] { _follow(); });
  _shown.face = Face::music;  // differs from what _read gives without music, so the first follow applies
  _follow();
}

bool NowPlayingDisc::spinning() const {
  // isHidden reads the spinner's own flag, so the answer holds even when the disc or its window is
  // not on screen.
  return !_spinner->isHidden();
}

// Builds the whole visible state as one value, which lets _follow detect a change with a single
// comparison. Fields that do not apply to the face keep their defaults, so a track advancing
// behind a minimized call causes no update.
NowPlayingDisc::Shown NowPlayingDisc::_read() const {
  Shown s;
  const GroupCallController& calls = _app.groupCalls();
  if (calls.callId() && calls.minimized()) {
    s.face = Face::call;
    return s;
  }
  if (!musicShows(_app)) return s;
  const VoicePlayback& v = _app.voice();
  s.face = Face::music;
  s.progress = mini_player::fraction(v.position(), v.duration());
  s.playing = v.playing();
  s.loading = v.loading();
  const TrackInfo info = v.infoOf(*v.current());
  s.title = info.title;
  // The file id stands for the picture in comparisons, so image bytes need not be compared. A
  // picture without a file, or a file without a picture, counts as no cover.
  if (info.picture && v.current()->file) s.cover = v.current()->file->id;
  return s;
}

void NowPlayingDisc::_follow() {
  const Shown next = _read();
  if (next == _shown) return;
  const bool faceChanged = next.face != _shown.face;
  _shown = next;
  // Decoding is tied to the cover id, so progress updates of the same track reuse the image. The
  // id starts at -2, which no state read here produces without a file.
  if (_shown.cover != _coverFor) {
    _coverFor = _shown.cover;
    _cover = QImage();
    if (_shown.cover >= 0) {
      // Dereferencing current() is allowed here because a cover id of 0 or more comes from the
      // music branch of _read, which ran just above.
      const TrackInfo info = _app.voice().infoOf(*_app.voice().current());
      // The circle's inner diameter in device pixels: a disc of 36 on a screen with ratio 2 asks
      // for (36 − 8) × 2 = 56.
      const int px = int(std::ceil((_size - kFaceInset) * devicePixelRatioF()));
      if (info.picture) _cover = mini_player::decodeCover(*info.picture, px);
    }
  }
  // Name, size and visibility depend on the face alone, so the header's layout is not disturbed by
  // each progress step.
  if (faceChanged) {
    setObjectName(_shown.face == Face::call    ? QStringLiteral("group-call-disc")
                  : _shown.face == Face::music ? QStringLiteral("now-playing-disc")
                                               : QStringLiteral("nowPlayingDisc"));
    setFixedSize(sizeHint());
    setVisible(showing());
    updateGeometry();
  }
  // Set outside the block above since the title can change while the face stays the same, as when
  // the next track starts.
  setAccessibleName(_shown.face == Face::call ? i18n::tr(QStringLiteral("Return to the call"))
                    : _shown.face == Face::music
                        ? i18n::tr(QStringLiteral("Now playing")) + QStringLiteral(": ") + _shown.title
                        : QString());
  _spinner->setVisible(_shown.face == Face::music && _shown.loading);
  _face->update();
}

QSize NowPlayingDisc::sizeHint() const {
  if (!showing()) return {0, 0};
  const int side = int(std::lround(_size));
  // The spacing is part of the width: size 36 with spacing 8 asks for 44 × 36, so the header needs
  // no gap of its own that would remain when the disc goes away.
  return {side + int(std::lround(_spacing)), side};
}

void NowPlayingDisc::_tap() {
  // Bringing the call back changes the controller, whose signal then makes _follow pick the next
  // face; nothing is set here directly.
  if (_shown.face == Face::call) {
    _app.groupCalls().minimize(false);
    return;
  }
  if (_shown.face != Face::music) return;
  detached(Haptics::play(Feel::select));
  detached(_showPanel(this, _app));
}

void NowPlayingDisc::_hold() {
  // The call face has no long press action, so a hold there does nothing.
  if (_shown.face != Face::music) return;
  detached(Haptics::play(Feel::press));
  detached(showPlayer(this, _app));
}

// --- the panel ---------------------------------------------------------------

namespace {

QToolButton* panelButton(const QString& icon, const QString& label, QWidget* parent) {
  auto* b = new QToolButton(parent);
  // The untranslated label is the object name, so findChild works in each language, while the
  // tooltip and accessible name are translated. The icon is only noted as a property here; _follow
  // renders it later.
  b->setObjectName(label);
  b->setToolTip(i18n::tr(label));
  b->setAccessibleName(i18n::tr(label));
  b->setAutoRaise(true);
  b->setFixedSize(kButton, kButton);
  b->setIconSize(QSize(24, 24));
  b->setProperty("lkIcon", icon);
  return b;
}

// Colour and pixel ratio are baked into the pixmaps at this moment. A second one at 35 % opacity
// serves the disabled state, and the stored name lets _follow tell whether the icon must be
// replaced.
void setButtonIcon(QToolButton* b, const QString& icon) {
  const QColor c = b->palette().color(QPalette::ButtonText);
  QPixmap on = icons::tinted(icon, 24, c, b->devicePixelRatioF());
  QIcon i(on);
  QColor dim = c;
  dim.setAlphaF(0.35);
  i.addPixmap(icons::tinted(icon, 24, dim, b->devicePixelRatioF()), QIcon::Disabled);
  b->setIcon(i);
  b->setProperty("lkIcon", icon);
}

class ProgressLine : public QWidget {
 public:
  ProgressLine(NowPlayingPanel& panel, QWidget* parent) : QWidget(parent), _panel(panel) {
    setFixedHeight(4);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(faint(this));
    p.drawRoundedRect(rect(), 2, 2);
    // At zero just the track is drawn. Otherwise the played part is a share of the current width:
    // 0.25 of a 280 wide bar fills 70.
    if (_panel.fraction() <= 0) return;
    p.setBrush(ChatTheme::chat(this).accent);
    p.drawRoundedRect(QRectF(0, 0, width() * _panel.fraction(), height()), 2, 2);
  }

 private:
  NowPlayingPanel& _panel;
};

// A one-line title cut to the width it has now, again whenever that changes.
class ElidedTitle : public QLabel {
 public:
  using QLabel::QLabel;
  // The full text is kept apart because the label itself holds the shortened one, from which a
  // wider label could not recover the rest.
  void setFull(const QString& text) {
    _full = text;
    _elide();
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    _elide();
  }

 private:
  // Widths under 40 are treated as 40, so a label that has not been laid out yet still gets some
  // text.
  void _elide() { setText(fontMetrics().elidedText(_full, Qt::ElideRight, std::max(40, width()))); }
  QString _full;
};

class TitleRow : public QWidget {
 public:
  TitleRow(std::function<void()> onTap, QWidget* parent) : QWidget(parent), _onTap(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    // A release outside the row cancels the tap, as with a normal button.
    if (rect().contains(e->position().toPoint()) && _onTap) _onTap();
  }

 private:
  std::function<void()> _onTap;
};

}  // namespace

NowPlayingPanel::NowPlayingPanel(AppState& app, int width, std::function<void()> onOpen,
                                 std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), _app(app) {
  setObjectName(QStringLiteral("nowPlayingPanel"));
  setFixedWidth(width);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  _card = new QWidget();
  auto* column = new QVBoxLayout(_card);
  column->setContentsMargins(14, 12, 14, 8);
  column->setSpacing(8);

  _row = new TitleRow(std::move(onOpen), _card);
  _row->setObjectName(QStringLiteral("now-playing-title"));
  auto* titleRow = new QHBoxLayout(_row);
  titleRow->setContentsMargins(0, 0, 0, 0);
  titleRow->setSpacing(10);
  _coverView = new QLabel(_row);
  _coverView->setFixedSize(kPanelCover, kPanelCover);
  titleRow->addWidget(_coverView);
  auto* names = new QVBoxLayout();
  names->setSpacing(0);
  _title = new ElidedTitle(_row);
  _title->setObjectName(QStringLiteral("panelTitle"));
  _title->setTextFormat(Qt::PlainText);
  setPixelFont(_title, 15, 600);
  _artist = new QLabel(_row);
  _artist->setTextFormat(Qt::PlainText);
  setPixelFont(_artist, 13);
  _artist->setForegroundRole(QPalette::PlaceholderText);
  // Ignored keeps a long title or artist from widening the panel, and keeps the shortened text
  // from feeding back into the width it was cut for.
  for (QLabel* l : {_title, _artist})
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  names->addWidget(_title);
  names->addWidget(_artist);
  titleRow->addLayout(names, 1);
  auto* open = new LkIcon(QStringLiteral("open_in_full"), 20, std::nullopt, _row);
  titleRow->addWidget(open);
  column->addWidget(_row);

  _bar = new ProgressLine(*this, _card);
  column->addWidget(_bar);
  _time = new QLabel(_card);
  _time->setObjectName(QStringLiteral("panelTime"));
  _length = new QLabel(_card);
  _length->setObjectName(QStringLiteral("panelLength"));
  column->addLayout(mini_player::timeRow(_time, _length, 12, 400));

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(0);
  _previous = panelButton(QStringLiteral("fast_rewind"), QStringLiteral("Previous"), _card);
  _play = panelButton(QStringLiteral("play"), QStringLiteral("Play"), _card);
  _next = panelButton(QStringLiteral("fast_forward"), QStringLiteral("Next"), _card);
  QToolButton* close = panelButton(QStringLiteral("close"), QStringLiteral("Close"), _card);
  // Balances the close button on the far side. With five equal cells and equal stretches, play is
  // the third and sits exactly in the middle.
  auto* blank = new QWidget(_card);
  blank->setFixedSize(kButton, kButton);
  for (QWidget* w : std::initializer_list<QWidget*>{blank, _previous, _play, _next, close}) {
    buttons->addStretch(1);
    buttons->addWidget(w);
  }
  buttons->addStretch(1);
  column->addLayout(buttons);
  connect(_previous, &QToolButton::clicked, this, [this] {
    detached(Haptics::play(Feel::select));
    detached(_app.voice().previous());
  });
  connect(_play, &QToolButton::clicked, this, [this] {
    // The player may have dropped its track since the button was last drawn.
    if (!_app.voice().current()) return;
    detached(Haptics::play(Feel::select));
    detached(_app.voice().toggle(*_app.voice().current()));
  });
  connect(_next, &QToolButton::clicked, this, [this] {
    detached(Haptics::play(Feel::select));
    detached(_app.voice().next());
  });
  connect(close, &QToolButton::clicked, this, [onClose = std::move(onClose)] {
    detached(Haptics::play(Feel::select));
    if (onClose) onClose();
  });

  Glass::Options options;
  options.radius = Radii(kPanelRadius);
  options.width = width;
  auto* glass = new Glass(_card, options, this);
  outer->addWidget(glass);
  connect(&_app.voice(), &VoicePlayback::changed, this, [this] { _follow(); });
  // Runs last because it touches nearly all the widgets built above, and it also gives the buttons
  // their first icons.
  _follow();
}

// The panel itself paints nothing; Glass and the widgets on the card draw all there is to see.
void NowPlayingPanel::paintEvent(QPaintEvent*) {}

void NowPlayingPanel::_follow() {
  const bool shows = musicShows(_app);
  // When music ends or a voice message takes over the player, the card is hidden and the old texts
  // stay in place unseen. Returning here also protects the dereference of current() below.
  _card->setVisible(shows);
  if (!shows) {
    _fraction = 0;
    return;
  }
  VoicePlayback& v = _app.voice();
  const Message& m = *v.current();
  const TrackInfo info = v.infoOf(m);
  static_cast<ElidedTitle*>(_title)->setFull(info.title);
  _title->setToolTip(info.title);
  _artist->setText(info.artist);
  _artist->setVisible(!info.artist.isEmpty());
  // No cover is -1 while _coverFor starts at -2, so the first pass differs in either case and
  // draws at least the placeholder.
  const qint64 coverFor = info.picture && m.file ? m.file->id : -1;
  if (coverFor != _coverFor) {
    _coverFor = coverFor;
    const double dpr = devicePixelRatioF();
    // Allocated in device pixels but painted in logical ones: at ratio 2 the pixmap is 88 × 88,
    // while the code below still works in a box of 44.
    QPixmap face(QSize(kPanelCover, kPanelCover) * dpr);
    face.setDevicePixelRatio(dpr);
    face.fill(Qt::transparent);
    QPainter p(&face);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    const QRectF box(0, 0, kPanelCover, kPanelCover);
    clip.addRoundedRect(box, 8, 8);
    p.setClipPath(clip);
    const QImage cover =
        info.picture ? mini_player::decodeCover(*info.picture, int(kPanelCover * dpr)) : QImage();
    if (!cover.isNull()) {
      const QSizeF drawn = QSizeF(cover.size()).scaled(box.size(), Qt::KeepAspectRatioByExpanding);
      p.drawImage(QRectF(box.center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn), cover);
    } else {
      p.fillRect(box, ChatTheme::chat(this).accent);
      icons::paint(p, box, QStringLiteral("music"), 22, Qt::white);
    }
    // Painting has to end before the pixmap is handed to the label.
    p.end();
    _coverView->setPixmap(face);
  }
  const double fraction = mini_player::fraction(v.position(), v.duration());
  // ProgressLine reads _fraction when it paints, so the value is stored before the repaint is
  // requested.
  if (fraction != _fraction) {
    _fraction = fraction;
    _bar->update();
  }
  _time->setText(media::clock(v.position()));
  _length->setText(v.loading() ? i18n::tr(QStringLiteral("Loading…")) : media::clock(v.duration()));
  const QString playIcon = v.playing() ? QStringLiteral("pause") : QStringLiteral("play");
  // The null check covers the first pass: the button was created with the name "play" noted but no
  // picture, so for a paused track the names already match.
  if (_play->property("lkIcon").toString() != playIcon || _play->icon().isNull()) {
    setButtonIcon(_play, playIcon);
    const QString label = v.playing() ? QStringLiteral("Pause") : QStringLiteral("Play");
    _play->setToolTip(i18n::tr(label));
    _play->setAccessibleName(i18n::tr(label));
  }
  for (QToolButton* b : {_previous, _next})
    if (b->icon().isNull()) setButtonIcon(b, b->property("lkIcon").toString());
  // The constructor keeps no member for this button, so it is found by its object name.
  if (auto* close = _card->findChild<QToolButton*>(QStringLiteral("Close")); close && close->icon().isNull())
    setButtonIcon(close, QStringLiteral("close"));
  _play->setEnabled(!v.loading());
  _next->setEnabled(v.hasNext());
}

// --- placing the panel -------------------------------------------------------

namespace {

class PanelLayer : public ModalLayer {
 public:
  PanelLayer(QWidget* context, QRect disc, ModalLayer::Options options)
      : ModalLayer(context, options), _disc(disc) {
    setObjectName(QStringLiteral("nowPlayingLayer"));
    setAccessibleName(i18n::tr(QStringLiteral("Close")));
  }
  void take(QWidget* panel) { setPanel(panel); }
  bool leftSide() const { return _disc.center().x() < width() / 2; }

 protected:
  // Computes the panel's geometry from the current progress of the transition. The disc's position
  // is stored in global coordinates and mapped into the layer on each call.
  void place() override {
    if (!panel()) return;
    const int w = mini_player::panelWidth(width());
    panel()->setFixedWidth(w);
    const int h = panel()->sizeHint().height();
    const QPoint discAt = mapFromGlobal(_disc.topLeft());
    const int top = discAt.y() + _disc.height() + mini_player::kPanelGap;
    const int left = leftSide() ? mini_player::kPanelEdge : width() - mini_player::kPanelEdge - w;
    // Grows from the corner next to the disc.
    const double t = motion::easeOutCubic(progress());
    // The scale runs from 0.9 to 1: a 320 wide panel starts at 288.
    const double s = 0.9 + 0.1 * t;
    const int sw = int(std::lround(w * s));
    const int sh = int(std::lround(h * s));
    // On the right the left edge shifts by the missing width, 320 − 288 = 32 at the start, so the
    // right edge stands still while the panel grows. The top is fixed in both cases.
    const int x = leftSide() ? left : left + w - sw;
    panel()->setGeometry(x, top, std::max(sw, 1), std::max(sh, 1));
    panel()->setFixedWidth(std::max(sw, 1));
    panel()->setWindowOpacity(t);
  }

 private:
  QRect _disc;  // global
};

}  // namespace

QCoro::Task<> _showPanel(QWidget* disc, AppState& app) {
  if (!disc || !disc->isVisible() || disc->width() <= 0 || disc->height() <= 0) co_return;
  // The rectangle is taken before the layer exists and is not updated afterwards, so the panel
  // stays where the disc was at the tap.
  const QRect box(disc->mapToGlobal(QPoint(0, 0)), disc->size());
  ModalLayer::Options options;
  options.transition = motionTime(disc, mini_player::kPanelIn);
  options.barrier = QColor(0, 0, 0, 0x30);
  auto* layer = new PanelLayer(disc, box, options);
  // The callbacks below may run after the layer or the disc is gone, for example when the header
  // is rebuilt while the panel is open. Guarded pointers turn those cases into no action.
  QPointer<PanelLayer> guard(layer);
  QPointer<QWidget> from(disc);
  auto* panel = new NowPlayingPanel(
      app, mini_player::panelWidth(layer->width()),
      [guard, from, &app] {
        // The panel is told to close before the full player opens, so the two do not compete for
        // the screen.
        if (guard) guard->close();
        if (from) detached(showPlayer(from, app));
      },
      [guard, &app] {
        if (guard) guard->close();
        // The panel's close button also ends playback; closing the layer in another way does not
        // run this callback.
        detached(app.voice().stop());
      });
  layer->take(panel);
  // Fetched before opening and held in this coroutine, so the wait does not go through the layer
  // pointer, which may be stale by the time it ends.
  const Completer<ModalLayer::Result> result = layer->result();
  layer->open();
  co_await result.wait();
}

}  // namespace lk
