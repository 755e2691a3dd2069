/*
 * Runs the input area at the bottom of a chat: text field, buttons, reply bar, sticker hints,
 * staged files, recorder and emoji panel, or a notice or selection bar in their place. Edits and
 * taps change the shared ChatViewState, then rebuild() compares it with what is shown and replaces
 * the parts whose key has changed. Changes of shape or field height are announced with resized().
 * Slow work runs in coroutines that check whether the composer is still shown before touching it
 * again. The view state must outlive the composer, which shows its document and clears its key
 * handler on destruction.
 */
#include "conversation/composer.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include "attachments/attach_panel.h"
#include "attachments/schedule_ui.h"
#include "base/clock.h"
#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "base/workers.h"
#include "communities/flock.h"
#include "communities/secret.h"
#include "conversation/chat.h"
#include "conversation/mic_button.h"
#include "conversation/reply.h"
#include "core/media_cache.h"
#include "core/special.h"
#include "core/state.h"
#include "kit/emoji_font.h"
#include "kit/glass.h"
#include "kit/hold.h"
#include "kit/kept_picture.h"
#include "kit/icons.h"
#include "kit/motion.h"
#include "kit/motion_views.h"
#include "kit/notices.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"
#include "media/photo_editor.h"
#include "media/voice.h"
#include "radio/radio.h"
#include "shared/chat_text.h"

namespace lk {

namespace {

using namespace composer;

constexpr int kSide = 10;
constexpr int kBottom = 10;
constexpr int kSpacing = 6;
constexpr int kFieldPadV = 10;
constexpr int kFieldPadL = 16;
constexpr int kFieldPadR = 40;
constexpr int kEmojiIcon = 23;
constexpr int kBadge = 22;
constexpr int kNoticeHeight = 44;
constexpr int kNoticeRadius = 22;
constexpr int kPasteFolderMode = 0x7000;  // QFile::ReadOwner | WriteOwner | ExeOwner
constexpr double kHintOpacity = 0.45;
constexpr double kIdleIcon = 0.55;
constexpr double kMicHintOpacity = 0.7;
constexpr int kMicHintPx = 14;
constexpr int kNoticePx = 15;
constexpr int kScheduledPx = 13;
constexpr int kPngFolderTries = 1000;
constexpr int kSwapInMs = 240;
constexpr qint64 kMicHintMs = 3000;
constexpr double kSwapFrom = 0.55;
// Longer runs without a break are wrapped anywhere: the word-boundary wrap of
// Qt's layout is quadratic in them.
constexpr int kLongRun = 2000;

// Counts characters since the last whitespace and stops at the first run over the limit: 2000
// letters in a row still give false, 2001 give true. Callers test a text before it goes into the
// field, so the cheaper wrap mode is set before the layout sees the run.
bool hasLongRun(const QString& text) {
  int run = 0;
  for (const QChar c : text) {
    run = c.isSpace() ? 0 : run + 1;
    if (run > kLongRun) return true;
  }
  return false;
}

QColor onSurface(const QWidget* w) {
  return QColor::fromRgba(ChatTheme::of(w).scheme.onSurface);
}

QColor faded(QColor c, double opacity) {
  c.setAlphaF(c.alphaF() * opacity);
  return c;
}

QColor rimOf(const Theme& theme) {
  if (theme.dark()) return QColor(255, 255, 255, 36);
  return faded(theme.chat.border, 0.7);
}

// A round button of the input row: fill, rim and an icon; a tap runs onTap.
class RoundButton : public QWidget {
 public:
  enum class Fill { bar, accent };
  RoundButton(QString icon, Fill fill, std::function<void()> onTap, QWidget* parent = nullptr)
      : QWidget(parent), _icon(std::move(icon)), _fill(fill), _onTap(std::move(onTap)) {
    setFixedSize(kButton, kButton);
    setCursor(Qt::PointingHandCursor);
  }
  void setIcon(const QString& icon) {
    if (icon == _icon) return;
    _icon = icon;
    update();
  }
  void setOn(bool on, double iconOpacity = 1) {
    _on = on;
    _iconOpacity = iconOpacity;
    update();
  }
  const QString& icon() const { return _icon; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Theme& theme = ChatTheme::of(this);
    const ChatColors& c = theme.chat;
    const bool accent = _fill == Fill::accent || _on;
    paintDisc(p, *this, _disc, accent ? c.accent : rimOf(theme), accent ? c.accent : c.bar);
    const QColor ink =
        accent ? QColor(Qt::white) : faded(QColor::fromRgba(theme.scheme.onSurface), _iconOpacity);
    const double size = _icon == QLatin1String("radio") ? 21 : kIconPx;
    icons::paint(p, rect(), _icon, size, isEnabled() ? ink : faded(ink, 0.4));
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap && isEnabled())
      _onTap();
  }

 private:
  QString _icon;
  Fill _fill;
  std::function<void()> _onTap;
  bool _on = false;
  double _iconOpacity = 1;
  KeptPicture<DiscLook> _disc;
};

// The emoji button at the field's right end.
class EmojiButton : public QWidget {
 public:
  explicit EmojiButton(std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), _onTap(std::move(onTap)) {
    setObjectName(QStringLiteral("emojiButton"));
    setFixedSize(32, 32);
    setCursor(Qt::PointingHandCursor);
    setToolTip(i18n::tr(QStringLiteral("Emoji and stickers")));
  }
  void setOpen(bool open) {
    _open = open;
    update();
  }
  bool open() const { return _open; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = _open ? ChatTheme::chat(this).accent : faded(onSurface(this), kIdleIcon);
    icons::paint(p, rect(), _open ? QStringLiteral("keyboard") : QStringLiteral("emoji"), kEmojiIcon, ink);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && _onTap) _onTap();
  }

 private:
  std::function<void()> _onTap;
  bool _open = false;
};

// A picture cropped to fill a rounded square, with optional badges.
class StagedTile : public QWidget {
 public:
  StagedTile(const StagedFile& file, bool picture, std::function<void()> onTap,
             std::function<void()> onRemove, QWidget* parent)
      : QWidget(parent), _picture(picture), _onTap(std::move(onTap)), _onRemove(std::move(onRemove)) {
    setFixedSize(kStagedEdge, kStagedEdge);
    // An empty or unreadable thumbnail leaves the image null, and paintEvent then draws the file
    // name instead.
    _image.loadFromData(file.thumbnail);
    _name = QFileInfo(file.path).fileName();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), kStagedRadius, kStagedRadius);
    p.fillPath(clip, ChatTheme::chat(this).bar);
    p.save();
    p.setClipPath(clip);
    if (!_image.isNull()) {
      // Scales until both sides cover the tile and centres the surplus outside it, where the clip
      // cuts it off. With a 60 px tile, a 240 by 180 picture becomes 80 by 60 and is drawn from x
      // = -10.
      const QSize fill = _image.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
      const QRect target((width() - fill.width()) / 2, (height() - fill.height()) / 2, fill.width(),
                         fill.height());
      p.drawImage(target, _image);
    } else {
      p.setPen(onSurface(this));
      p.drawText(rect().adjusted(6, 6, -6, -6), Qt::AlignCenter | Qt::TextWrapAnywhere, _name);
    }
    p.restore();
    const QColor badge(0, 0, 0, 140);
    // The close badge over the top right corner.
    const QRectF close(width() - kBadge - 2, 2, kBadge, kBadge);
    p.setPen(Qt::NoPen);
    p.setBrush(badge);
    p.drawEllipse(close);
    icons::paint(p, close, QStringLiteral("close"), 14, Qt::white);
    if (_picture) {
      const QRectF pencil(width() - kBadge - 4, height() - kBadge - 4, kBadge, kBadge);
      p.setBrush(badge);
      p.drawEllipse(pencil);
      icons::paint(p, pencil, QStringLiteral("edit"), 13, Qt::white);
    }
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    const QPointF at = e->position();
    // The area that removes the file is 28 px square, larger than the 22 px badge drawn in it, so
    // a near miss does not open the editor. It is tested first, because the rest of a picture's
    // tile is clickable too.
    if (QRectF(width() - kBadge - 6, 0, kBadge + 6, kBadge + 6).contains(at)) {
      if (_onRemove) _onRemove();
      return;
    }
    if (_picture && _onTap) _onTap();
  }

 private:
  QImage _image;
  QString _name;
  bool _picture;
  std::function<void()> _onTap;
  std::function<void()> _onRemove;
};

// A strip with a bar fill, a rim and rounded corners.
class RimmedStrip : public QWidget {
 public:
  RimmedStrip(int radius, QWidget* parent) : QWidget(parent), _radius(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(rim(this), 1));
    p.setBrush(ChatTheme::chat(this).bar);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), _radius, _radius);
  }

 private:
  int _radius;
};

// Calls fn on a left click.
class Tappable : public QWidget {
 public:
  Tappable(std::function<void()> fn, QWidget* parent) : QWidget(parent), _fn(std::move(fn)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _fn) _fn();
  }

 private:
  std::function<void()> _fn;
};

// Wraps content in a strip that scrolls sideways without showing bars. The area does not resize
// the content, so callers must run adjustSize() on it first. The area takes ownership of the
// content.
QScrollArea* sideways(QWidget* content, int height, QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setWidgetResizable(false);
  area->setFixedHeight(height);
  area->viewport()->setAutoFillBackground(false);
  area->setAutoFillBackground(false);
  area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  widgets::barsFollowTheme(area);
  area->setWidget(content);
  // setWidget turns the content's fill on.
  content->setAutoFillBackground(false);
  return area;
}

// A new owner-only PNG in the private paste folder.
QString keepPasted(const QImage& image) {
  const QString folder = MediaCache::folder() + QStringLiteral("/paste");
  QDir().mkpath(folder);
  QFile::setPermissions(folder, QFileDevice::Permissions(kPasteFolderMode));
  // NewOnly makes the open fail on a name already in use, so two pictures pasted at the same clock
  // value get -0 and -1 and neither overwrites the other. Other open failures also move on to the
  // next number, which is why the tries are bounded; an empty path then reports the failure.
  for (int i = 0; i < kPngFolderTries; ++i) {
    const QString path = folder + QStringLiteral("/paste-%1-%2.png").arg(clock::now()).arg(i);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner))
      continue;
    if (!image.save(&file, "PNG")) {
      file.remove();
      return {};
    }
    return path;
  }
  return {};
}

// PNG bytes of the picture 240 px wide; for other files a tile with the name's extension.
QByteArray stagedThumb(const QString& path) {
  if (isPicture(path)) {
    QImageReader reader(path);
    const QSize size = reader.size();
    // At width 240 a 4000 by 3000 picture gets height 3000 * 240 / 4000 = 180; a 10000 by 10 one
    // would get 0 and is raised to 1. The 64-bit product keeps tall pictures from overflowing int.
    if (size.isValid() && size.width() > 0)
      reader.setScaledSize(
          QSize(kThumbWidth, std::max(1, int(qint64(size.height()) * kThumbWidth / size.width()))));
    const QImage image = reader.read();
    if (!image.isNull()) {
      QByteArray png;
      QBuffer buffer(&png);
      buffer.open(QIODevice::WriteOnly);
      image.save(&buffer, "PNG");
      return png;
    }
  }
  // Reached for other files and also for a picture that could not be decoded, so staging gets a
  // tile either way. The extension is cut to five letters: notes.markdown shows MARKD, a name
  // without one shows FILE.
  QImage tile(kThumbWidth, kThumbWidth, QImage::Format_ARGB32_Premultiplied);
  tile.fill(QColor(0x8E, 0x8E, 0x93));
  QPainter p(&tile);
  p.setPen(Qt::white);
  QFont f;
  f.setPixelSize(48);
  f.setBold(true);
  p.setFont(f);
  const QString ext = QFileInfo(path).suffix().left(5).toUpper();
  p.drawText(tile.rect(), Qt::AlignCenter, ext.isEmpty() ? QStringLiteral("FILE") : ext);
  p.end();
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  tile.save(&buffer, "PNG");
  return png;
}

}  // namespace

namespace composer {

// Goes by the name alone, ignoring case, and never opens the file: photo.JPG counts, a file
// without a dot does not. In /a.png/readme the part after the last dot is "png/readme", which
// matches nothing.
bool isPicture(const QString& path) {
  const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
  const QString ext = dot < 0 ? QString() : path.mid(dot + 1).toLower();
  static const QStringList pictures = {"jpg", "jpeg", "png", "webp", "heic", "heif", "bmp"};
  return pictures.contains(ext);
}

QColor rim(const QWidget* context) {
  return rimOf(ChatTheme::of(context));
}

}  // namespace composer

// ---- the text field

ComposerField::ComposerField(Composer& composer, QTextDocument* document, QWidget* parent)
    : QTextEdit(parent), _composer(composer) {
  setObjectName(QStringLiteral("composerText"));
  setAcceptRichText(false);
  // The document belongs to the view state; setDocument does not hand its ownership to the editor.
  setDocument(document);
  setPlaceholderText(i18n::tr(QStringLiteral("Message")));
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setLineWrapMode(QTextEdit::WidgetWidth);
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QTextEdit { background: transparent; border: none; }"));
  setTabChangesFocus(true);
}

// Height of the laid-out text, held between one line and kMaxLines lines, margins included. With
// 20 px lines and 8 px of margins an empty field wants 28 px; past the maximum the field stops
// growing and its text scrolls. Rounding up keeps the last pixel row from being cut.
int ComposerField::wantedHeight() const {
  const QFontMetricsF fm(font());
  const double line = fm.lineSpacing();
  const double doc = document()->documentLayout()->documentSize().height();
  const double margins = 2 * document()->documentMargin();
  const double most = kMaxLines * line + margins;
  return int(std::ceil(std::min(std::max(doc, line + margins), most)));
}

bool ComposerField::canInsertFromMimeData(const QMimeData* source) const {
  // With rich text off, the base class takes plain text alone, so files and pictures have to be
  // let in here for insertFromMimeData to see them.
  return source->hasUrls() || source->hasImage() || QTextEdit::canInsertFromMimeData(source);
}

void ComposerField::insertFromMimeData(const QMimeData* source) {
  // The order decides what a mixed clipboard gives. Local files win, and anything else beside them
  // is dropped. A picture is taken only when no text comes with it, so copied content that offers
  // both arrives as text. Web links and folders do not count as files and fall through to the
  // later cases.
  QStringList files;
  if (source->hasUrls()) {
    for (const QUrl& url : source->urls()) {
      if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isFile()) files.append(url.toLocalFile());
    }
  }
  if (!files.isEmpty()) {
    detached(_composer.stageFiles(files));
    return;
  }
  if (source->hasImage() && !source->hasText()) {
    detached(_composer.stageImage(qvariant_cast<QImage>(source->imageData())));
    return;
  }
  // Plain text only.
  if (!source->hasText()) return;
  const QString text = source->text();
  if (hasLongRun(text)) setWordWrapMode(QTextOption::WrapAnywhere);
  textCursor().insertText(text);
}

void ComposerField::resizeEvent(QResizeEvent* event) {
  QTextEdit::resizeEvent(event);
  // A new width wraps the text differently, so the wanted height has to be taken again. _fitField
  // does nothing when the height comes out the same, which ends the chain of resizes.
  _composer._fitField();
}

// ---- the composer

Composer::Composer(ChatView& view, QWidget* parent)
    : QWidget(parent), _view(view), _app(view.app()), _chatId(view.chatId()) {
  setObjectName(QStringLiteral("composer"));
  notices::keepAbove(this);
  ChatViewState& s = state();
  _column = new QVBoxLayout(this);
  _column->setContentsMargins(kSide, 0, kSide, kBottom);
  _column->setSpacing(kSpacing);

  _full = new QWidget(this);
  _full->setObjectName(QStringLiteral("composerFull"));
  auto* full = new QVBoxLayout(_full);
  full->setContentsMargins(0, 0, 0, 0);
  full->setSpacing(kSpacing);
  _micHint = new QLabel(_full);
  _micHint->setObjectName(QStringLiteral("micHint"));
  _micHint->setAlignment(Qt::AlignRight);
  _micHint->hide();
  full->addWidget(_micHint);

  // The input row.
  _row = new QWidget(_full);
  _row->setObjectName(QStringLiteral("inputRow"));
  auto* row = new QHBoxLayout(_row);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kGap);
  auto* attach = new RoundButton(
      QStringLiteral("attach"), RoundButton::Fill::bar, [this] { detached(this->attach()); }, _row);
  attach->setObjectName(QStringLiteral("attachButton"));
  attach->setToolTip(i18n::tr(QStringLiteral("Attach")));
  _attach = attach;
  row->addWidget(_attach, 0, Qt::AlignBottom);
  auto* radio = new RoundButton(
      QStringLiteral("radio"), RoundButton::Fill::bar, [this] { pressRadio(); }, _row);
  radio->setObjectName(QStringLiteral("radioToggle"));
  radio->setToolTip(i18n::tr(QStringLiteral("Send by radio")));
  radio->hide();
  _radio = radio;
  row->addWidget(_radio, 0, Qt::AlignBottom);

  auto* inner = new QWidget;
  auto* innerLayout = new QHBoxLayout(inner);
  innerLayout->setContentsMargins(kFieldPadL - 4, 0, 6, 0);
  innerLayout->setSpacing(2);
  _field = new ComposerField(*this, &s.input, inner);
  _field->setFont(chat_text::font(this, kTextPx));
  ++_quiet;
  emoji_font::drawInColour(s.input, this);
  --_quiet;
  innerLayout->addWidget(_field, 1, Qt::AlignVCenter);
  // A click on the composer's keys or its emoji panel leaves the typing in the
  // field (where Escape closes the panel), not in the home around it.
  setFocusPolicy(Qt::ClickFocus);
  setFocusProxy(_field);
  auto* emoji = new EmojiButton([this] { toggleEmoji(); }, inner);
  _emojiButton = emoji;
  innerLayout->addWidget(_emojiButton, 0, Qt::AlignBottom);
  auto* glass = new Glass(
      inner, GlassOptions{kFieldRadius, QMargins(0, 0, 0, 0), std::nullopt, std::nullopt, true}, _row);
  glass->setObjectName(QStringLiteral("composerField"));
  glass->setMinimumHeight(kFieldMin);
  _fieldBox = glass;
  row->addWidget(_fieldBox, 1, Qt::AlignBottom);

  auto* sendFace = new RoundButton(QStringLiteral("send"), RoundButton::Fill::accent, {});
  // The face only paints: letting the mouse through leaves the presses to the Hold around it,
  // whose callbacks open the send menu or send.
  sendFace->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* hold =
      new Hold([this](QPoint) { detached(sendMenu()); }, [this] { detached(send()); }, {}, sendFace, _row);
  hold->setObjectName(QStringLiteral("sendButton"));
  hold->setToolTip(i18n::tr(QStringLiteral("Send")));
  hold->setFixedSize(kButton, kButton);
  _send = hold;
  row->addWidget(_send, 0, Qt::AlignBottom);
  full->addWidget(_row);
  _column->addWidget(_full);

  // Runs on each change of the document, by the user or by code. An emptied field goes back to
  // word wrapping, undoing the WrapAnywhere that a long run had set. Code that edits the document
  // raises _quiet first to keep its changes from _userEdited; the height is refitted in both
  // cases.
  connect(&s.input, &QTextDocument::contentsChanged, this, [this] {
    if (state().input.isEmpty()) _field->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    if (_quiet == 0) _userEdited();
    _fitField();
  });
  connect(_field, &QTextEdit::cursorPositionChanged, this,
          [this] { state().caret = _field->textCursor().position(); });
  // Keys and focus changes arrive at the field itself, mouse presses at its viewport, so
  // eventFilter needs both.
  _field->installEventFilter(this);
  _field->viewport()->installEventFilter(this);
  s.focus.onKey = [this](QKeyEvent* e) { return onKey(e); };
  // The timer is used without a check, so the view must have created it before building the
  // composer.
  s.draftTimer->setSingleShot(true);
  connect(s.draftTimer.get(), &Timer::timeout, this, [this] {
    // Editing may have begun after the timer was started, and the field then holds a message's
    // text, which must not be stored as the draft.
    if (!state().editing) _saveDraft(state().input.toPlainText());
  });

  // The stored draft, with the caret at its end.
  const QString draft = _app.draftOf(_chatId);
  // The draft goes in before the first rebuild, so that one already sees the content and shows the
  // send button without the swap animation.
  if (!draft.isEmpty()) {
    _setText(draft);
  }
  rebuild();
}

Composer::~Composer() {
  // The handler captures this and sits in the state, which lives on after the composer.
  state().focus.onKey = nullptr;
  // The editor must not outlive the document it shows.
  _field->setDocument(new QTextDocument(_field));
}

ChatViewState& Composer::state() const {
  return _view.state();
}

bool Composer::hasContent() const {
  // Text of spaces or line breaks alone does not count, so the microphone stays; a staged file
  // counts without any text.
  return !state().input.toPlainText().trimmed().isEmpty() || !state().staged.isEmpty();
}

void Composer::setSelectionBar(SelectionBar build) {
  _selectionBar = std::move(build);
  // Mode::none differs from anything _modeOf returns, which forces rebuild() to replace the body
  // even when a selection bar is already up.
  _mode = Mode::none;
  rebuild();
}

// Replaces the whole text from code, with the caret at the end. No typing notice, draft save or
// rebuild follows, because _quiet is raised; callers that change what is shown must call rebuild()
// themselves. The wrap mode is set before the text goes in, so a long run is not laid out with the
// slow word wrap first.
void Composer::_setText(const QString& text) {
  ++_quiet;
  if (hasLongRun(text)) _field->setWordWrapMode(QTextOption::WrapAnywhere);
  state().input.setPlainText(text);
  QTextCursor cursor(&state().input);
  cursor.movePosition(QTextCursor::End);
  _field->setTextCursor(cursor);
  state().caret = cursor.position();
  --_quiet;
}

// Stopping and starting the timer puts the save off until typing pauses for kDraftDelay. While a
// message is edited no save is started, or the edited text would replace the chat's draft.
void Composer::_userEdited() {
  ChatViewState& s = state();
  _app.sendTyping(_chatId);
  s.draftTimer->stop();
  if (!s.editing) s.draftTimer->start(kDraftDelay);
  rebuild();
}

void Composer::_saveDraft(const QString& text) {
  detached(bestEffort(QStringLiteral("draft"), _app.saveDraft(_chatId, text)));
}

void Composer::_toast(const QString& text) {
  if (StillShown(this)) widgets::toast(this, text);
}

// ---- what it shows

Composer::Mode Composer::_modeOf(const Chat* chat) const {
  // The first match wins. A running selection takes over any chat, then comes a broadcast channel
  // without admin rights, then a secret chat with an empty secB or without its key in secrets().
  // An unknown chat, null, gets the full composer unless messages are picked.
  if (!state().picked.isEmpty()) return Mode::selection;
  if (chat && chat->broadcast && !chat->canAdmin()) return Mode::adminsOnly;
  if (chat && chat->secret && (chat->secB.isEmpty() || !_app.secrets().has(_chatId)))
    return Mode::secretNoKey;
  return Mode::full;
}

void Composer::_clearBody() {
  if (!_body) return;
  _body->hide();
  _body->deleteLater();
  _body = nullptr;
}

// Brings the widgets in line with the state and is cheap to repeat, as parts whose key has not
// changed are left alone. The body is replaced when the mode changes. The secret notice is the
// exception and is rebuilt on each call, because it can pass from waiting to reading to lost while
// the mode stays the same.
void Composer::rebuild() {
  const Chat* chat = _app.chatById(_chatId);
  const Mode mode = _modeOf(chat);
  if (mode != _mode || mode == Mode::secretNoKey) {
    _clearBody();
    _mode = mode;
    switch (mode) {
      case Mode::selection:
        if (_selectionBar) _body = _selectionBar(this);
        break;
      case Mode::adminsOnly: {
        auto* label = new QLabel(i18n::tr(QStringLiteral("Only the admins post in this channel")));
        label->setObjectName(QStringLiteral("adminsOnly"));
        label->setAlignment(Qt::AlignCenter);
        QFont f = label->font();
        f.setPixelSize(kNoticePx);
        label->setFont(f);
        _body = Glass::capsule(label, kNoticeHeight, {}, this);
        break;
      }
      case Mode::secretNoKey:
        // This mode is chosen just for a chat that was found, so chat is not null here.
        _body = new SecretNoKey(
            _app, *chat, [this](qint64 user) { detached(_view.newSecret(user)); }, this);
        break;
      default:
        break;
    }
    if (_body) {
      _column->insertWidget(0, _body);
      _body->show();
    }
  }
  setShown(_full, mode == Mode::full);
  if (mode == Mode::full)
    _rebuildFull(chat);
  else
    _syncPanel(false);
  // A keystroke usually changes nothing around the field: no relayout then.
  const QString shape = _shape();
  if (shape == _lastShape) return;
  _lastShape = shape;
  updateGeometry();
  Q_EMIT resized();
}

// Sums up the composer's outline in one string: mode, the keys of the replaceable parts, a 1 or 0
// for each listed widget, and two label texts. A new part that can change the height has to be
// added here, or its change raises no resized(). isHidden() reads the widget's own flag, so hiding
// the whole chat does not count as a change.
QString Composer::_shape() const {
  QString out = QString::number(int(_mode)) + _replyKey + QLatin1Char('|') + _hintsKey + QLatin1Char('|') +
                _stagedKey + QLatin1Char('|') + _panelKey + QLatin1Char('|');
  for (const QWidget* w : std::initializer_list<const QWidget*>{_micHint, _scheduled, _row, _radio, _send,
                                                                _mic, _emojiButton, _recorder})
    out += w && !w->isHidden() ? QLatin1Char('1') : QLatin1Char('0');
  if (_scheduledText) out += _scheduledText->text();
  if (_micHint) out += _micHint->text();
  return out;
}

void Composer::_rebuildFull(const Chat* chat) {
  ChatViewState& s = state();
  const bool secret = chat && chat->secret;
  const bool editing = s.editing.has_value();
  const bool recording = s.recording;
  _micHint->setVisible(s.micHint.has_value());
  if (s.micHint) _micHint->setText(*s.micHint);
  // _syncReply comes before _syncHints, which places its strip below the reply bar.
  _syncReply();
  _syncHints(!recording && !editing && !secret && s.staged.isEmpty());
  _syncScheduled(!_app.scheduledOf(_chatId).isEmpty() && !recording && !editing);
  _syncStaged(!s.staged.isEmpty() && !recording);
  setShown(_row, !recording);
  if (recording && !_recorder) {
    _recorder = _voiceBar();
    auto* full = static_cast<QVBoxLayout*>(_full->layout());
    full->insertWidget(full->indexOf(_row) + 1, _recorder);
    _recorder->show();
  } else if (!recording && _recorder) {
    // The bar's own callbacks, done and cancel, lead here, so it is deleted only after they have
    // returned.
    _recorder->hide();
    _recorder->deleteLater();
    _recorder = nullptr;
  }
  _attach->setEnabled(!editing);
  setShown(_emojiButton, !secret && !editing);
  static_cast<EmojiButton*>(_emojiButton)->setOpen(s.emojiOpen);
  _syncButtons();
  _syncPanel(s.emojiOpen && !recording);
}

void Composer::_syncReply() {
  ChatViewState& s = state();
  // An edit wins over a reply when both are set. The key, such as "e:42:hello" or "r:42:hello",
  // holds kind, id and text, so the bar is rebuilt when the quoted text changes and kept through
  // ordinary keystrokes.
  const std::optional<Message>& target = s.editing ? s.editing : s.replyTo;
  const QString key =
      target ? QStringLiteral("%1:%2:%3").arg(s.editing ? "e" : "r").arg(target->id).arg(target->text)
             : QString();
  if (key == _replyKey) return;
  _replyKey = key;
  delete _reply;
  _reply = nullptr;
  if (!target) return;
  const qint64 id = target->id;
  std::function<void()> onTap;
  // Only a message with a positive id can be jumped to; for others the bar gets no tap action.
  if (id > 0) onTap = [this, id] { detached(_view.goTo(id)); };
  auto* holder = new QWidget(_full);
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(kReplyInset - kSide, 0, kReplyInset - kSide, 0);
  auto* bar = new ReplyBar(
      _app, *target, s.editing.has_value(), [this] { closeReply(); }, onTap, holder);
  bar->setObjectName(QStringLiteral("replyBar"));
  layout->addWidget(bar);
  _reply = holder;
  // Index 0 holds the microphone hint, so the bar lands right below it.
  static_cast<QVBoxLayout*>(_full->layout())->insertWidget(1, _reply);
}

void Composer::_syncHints(bool show) {
  // The lookup runs on the whole text at each rebuild, but the strip is replaced just when the
  // matching stickers differ. With show false the list is empty and the strip goes.
  const QList<StickerItem> items =
      show ? sticker_tab::stickersForEmoji(_app, state().input.toPlainText()) : QList<StickerItem>();
  QStringList keys;
  for (const StickerItem& item : items)
    keys.append(item.key());
  const QString key = keys.join(QLatin1Char(','));
  if (key == _hintsKey) return;
  _hintsKey = key;
  delete _hints;
  _hints = nullptr;
  if (items.isEmpty()) return;
  _hints = _hintsStrip(items);
  auto* full = static_cast<QVBoxLayout*>(_full->layout());
  full->insertWidget(full->indexOf(_reply ? _reply : _micHint) + 1, _hints);
}

QWidget* Composer::_hintsStrip(const QList<StickerItem>& items) {
  auto* strip = new RimmedStrip(20, _full);
  strip->setObjectName(QStringLiteral("sticker-hints"));
  strip->setFixedHeight(kHintsHeight);
  auto* content = new QWidget;
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(7, 7, 7, 7);
  row->setSpacing(4);
  for (const StickerItem& item : items) {
    auto* box = new Tappable([this, item] { _useHint(item); }, content);
    box->setObjectName(QStringLiteral("stickerHint"));
    box->setFixedSize(kHintBox, kHintBox);
    auto* image = new StickerImage(_app, item, kHintDecode, box);
    image->setGeometry(0, 0, kHintBox, kHintBox);
    image->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(box);
  }
  content->adjustSize();
  auto* layout = new QVBoxLayout(strip);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(sideways(content, kHintsHeight, strip));
  return strip;
}

// The sticker replaces the text that was typed. _setText is quiet, so the draft has to be dealt
// with by hand: the pending save is stopped and an empty draft stored, or a text saved earlier
// would come back when the chat is opened again.
void Composer::_useHint(const StickerItem& item) {
  detached(Haptics::play(Feel::select));
  detached(bestEffort(QStringLiteral("sticker use"), _app.stickerUsed(item.key(), item.setId)));
  _setText(QString());
  state().draftTimer->stop();
  _saveDraft(QString());
  StickerChoice choice;
  if (item.sticker)
    choice.fileId = item.sticker->file.id;
  else
    choice.asset = item.asset;
  sendSticker(choice);
}

void Composer::_syncScheduled(bool show) {
  // Unlike the reply bar and the hints, this bar is built on first use and then kept: it is hidden
  // when not wanted, and later calls refresh its count and colour. One failed entry is enough to
  // turn it to the danger colour. Three entries read "Scheduled: 3".
  if (!show) {
    if (_scheduled) _scheduled->hide();
    return;
  }
  const QList<Scheduled> list = _app.scheduledOf(_chatId);
  const bool failed = std::any_of(list.begin(), list.end(), [](const Scheduled& x) { return x.failed(); });
  if (!_scheduled) {
    auto* tap = new Tappable([this] { detached(schedule_ui::showScheduled(this, _app, _chatId)); }, nullptr);
    auto* layout = new QHBoxLayout(tap);
    layout->setContentsMargins(12, 0, 14, 0);
    layout->setSpacing(6);
    auto* icon = new LkIcon(QStringLiteral("clock"), 16, std::nullopt, tap);
    icon->setObjectName(QStringLiteral("scheduledIcon"));
    layout->addWidget(icon);
    _scheduledText = new QLabel(tap);
    _scheduledText->setObjectName(QStringLiteral("scheduledText"));
    QFont f = _scheduledText->font();
    f.setPixelSize(kScheduledPx);
    f.setWeight(QFont::DemiBold);
    _scheduledText->setFont(f);
    layout->addWidget(_scheduledText);
    auto* capsule = Glass::capsule(tap, kScheduledHeight);
    auto* press = new Pressable(capsule, 0.93);
    auto* holder = new QWidget(_full);
    holder->setObjectName(QStringLiteral("scheduledBar"));
    auto* h = new QHBoxLayout(holder);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(press, 0, Qt::AlignLeft);
    _scheduled = holder;
    auto* full = static_cast<QVBoxLayout*>(_full->layout());
    full->insertWidget(full->indexOf(_row), _scheduled);
  }
  const QColor ink = failed ? widgets::dangerColor(this) : ChatTheme::chat(this).accent;
  _scheduledText->setText(i18n::tr(QStringLiteral("Scheduled")) + QStringLiteral(": ") +
                          QString::number(list.size()));
  QPalette pal = _scheduledText->palette();
  pal.setColor(QPalette::WindowText, ink);
  _scheduledText->setPalette(pal);
  _scheduled->findChild<LkIcon*>(QStringLiteral("scheduledIcon"))->setTint(ink);
  auto* full = static_cast<QVBoxLayout*>(_full->layout());
  if (full->indexOf(_scheduled) != full->indexOf(_row) - 1 - (_staged && _staged->isVisible() ? 1 : 0)) {
    full->removeWidget(_scheduled);
    full->insertWidget(full->indexOf(_staged ? _staged : _row), _scheduled);
  }
  _scheduled->show();
}

void Composer::_syncStaged(bool show) {
  ChatViewState& s = state();
  QStringList keys;
  if (show) {
    // The hash of the thumbnail is part of the key so that a new picture under the same path also
    // renews the strip. Hiding gives an empty key and leaves s.staged as it is, so the files are
    // back once recording ends.
    for (const StagedFile& f : s.staged)
      keys.append(f.path + QLatin1Char('#') + QString::number(qHash(f.thumbnail)));
  }
  const QString key = keys.join(QLatin1Char('\n'));
  if (key == _stagedKey) return;
  _stagedKey = key;
  delete _staged;
  _staged = nullptr;
  if (!show) return;
  auto* content = new QWidget;
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kGap);
  for (int i = 0; i < s.staged.size(); ++i)
    row->addWidget(_stagedItem(i, s.staged.at(i)));
  content->adjustSize();
  _staged = sideways(content, kStagedEdge, _full);
  _staged->setObjectName(QStringLiteral("stagedStrip"));
  auto* full = static_cast<QVBoxLayout*>(_full->layout());
  full->insertWidget(full->indexOf(_row), _staged);
}

// Editing goes by index, which is renewed with the tiles when the list changes. Removal looks up
// the path at the time of the click and takes out the first entry that has it.
QWidget* Composer::_stagedItem(int index, const StagedFile& file) {
  const QString path = file.path;
  auto* tile = new StagedTile(
      file, isPicture(file.path), [this, index] { detached(editStaged(index)); },
      [this, path] {
        QList<StagedFile>& staged = state().staged;
        for (qsizetype i = 0; i < staged.size(); ++i) {
          if (staged.at(i).path == path) {
            staged.removeAt(i);
            break;
          }
        }
        rebuild();
      },
      nullptr);
  tile->setObjectName(QStringLiteral("staged%1").arg(index));
  return tile;
}

void Composer::_syncButtons() {
  ChatViewState& s = state();
  const bool editing = s.editing.has_value();
  const bool content = hasContent();
  _radio->setVisible(radioMine() && !editing);
  if (_radio->isVisible()) {
    const bool ready = radioReady();
    static_cast<RoundButton*>(_radio)->setOn(ready && s.radioOn, ready ? 1.0 : 0.32);
  }
  auto* face = static_cast<RoundButton*>(static_cast<Hold*>(_send)->child());
  face->setIcon(editing ? QStringLiteral("check") : QStringLiteral("send"));
  // The mode is given to MicButton when it is built, so a switch between voice and round video
  // replaces the button.
  const bool micChanged = !_mic || _micRound != s.roundMode;
  if (micChanged) {
    if (_mic) {
      // The button may be the one that asked for the change.
      _mic->hide();
      _mic->deleteLater();
    }
    _micRound = s.roundMode;
    _mic = new MicButton(
        s.roundMode, [this] { _micTap(); }, [this] { _toggleMicMode(); }, _row);
    static_cast<QHBoxLayout*>(_row->layout())->addWidget(_mic, 0, Qt::AlignBottom);
  }
  // Content decides which of send and microphone is shown. Comparing with the last choice limits
  // the animation to real swaps: the first letter typed brings the send button in, the second does
  // nothing.
  const bool swapped = _sendShown != content;
  _sendShown = content;
  setShown(_send, content);
  setShown(_mic, !content);
  // The incoming button grows in; the first build shows it at once.
  if (_built && (swapped || micChanged)) _popIn(content ? _send : _mic);
  _built = true;
}

// ---- voice and round recording

void Composer::_micTap() {
  ChatViewState& s = state();
  if (s.editing) return;
  if (s.roundMode) {
    detached(_recordRound());
    return;
  }
  detached(_app.voice().stop());
  // Setting the flag is enough: rebuild() hides the input row and builds the recorder bar in its
  // place.
  s.recording = true;
  rebuild();
}

void Composer::_toggleMicMode() {
  detached(Haptics::play(Feel::toggle));
  ChatViewState& s = state();
  s.roundMode = !s.roundMode;
  s.micHint = i18n::tr(s.roundMode ? QStringLiteral("Video — hold. Sound — tap.")
                                   : QStringLiteral("Sound — hold. Video — tap."));
  rebuild();
  if (!s.micHintTimer) s.micHintTimer = std::make_unique<Timer>();
  // Connected once per composer; another switch within the three seconds just restarts the timer,
  // so the newest hint gets its full time.
  if (!_micHintSub) {
    // The timer outlives this composer; the view it belongs to clears the hint.
    ChatView* view = &_view;
    s.micHintTimer->setSingleShot(true);
    _micHintSub = QObject::connect(s.micHintTimer.get(), &Timer::timeout, view, [view] {
      view->state().micHint.reset();
      view->rebuild();
    });
  }
  s.micHintTimer->start(kMicHintMs);
}

QCoro::Task<> Composer::_recordRound() {
  const StillShown still(this);
  // App and chat id are taken before the wait, because the composer may be destroyed while the
  // recorder is open or the send is running, and its members are then out of reach.
  AppState& app = _app;
  const qint64 chatId = _chatId;
  const std::optional<round::RoundResult> result = co_await round::recordRound(this);
  // A recording without a result ends here with the reply target untouched; it is used up only
  // once there is something to send.
  if (!result || !still) co_return;
  ChatViewState& s = state();
  const std::optional<qint64> replyTo = s.replyTo ? std::optional<qint64>(s.replyTo->id) : std::nullopt;
  s.replyTo.reset();
  rebuild();
  _view.jumpToBottom();
  SendArgs args;
  args.replyTo = replyTo;
  args.filePath = result->path;
  args.kind = QStringLiteral("round");
  args.duration = result->durationMs;
  try {
    co_await app.send(chatId, QString(), args);
  } catch (const std::exception& e) {
    // A refusal with code 0 would pass the global handler unseen.
    if (still) _toast(i18n::tr(QString::fromUtf8(e.what())));
  }
}

// True when the recorder bar should expect the recording to go by radio. Without the radio up it
// never does; then viaRadio() settles it, and failing that an active flock counts only while the
// link is not online. The send in _voiceDone carries viaRadio() alone.
bool Composer::_voiceByRadio() const {
  if (!_app.radio().up()) return false;
  if (viaRadio()) return true;
  if (_app.link == Link::online) return false;
  return _app.flock().active();
}

QWidget* Composer::_voiceBar() {
  ChatViewState& s = state();
  auto* bar = new VoiceRecorderBar([this](VoiceRecording r) { _voiceDone(std::move(r)); },
                                   [this] {
                                     state().recording = false;
                                     rebuild();
                                   },
                                   s.recCtl, _voiceByRadio(), _full);
  s.recBarKey = bar;
  return bar;
}

void Composer::_voiceDone(VoiceRecording recording) {
  ChatViewState& s = state();
  s.recording = false;
  const std::optional<qint64> replyTo = s.replyTo ? std::optional<qint64>(s.replyTo->id) : std::nullopt;
  s.replyTo.reset();
  SendArgs args;
  args.replyTo = replyTo;
  args.filePath = recording.path;
  args.kind = QStringLiteral("voice");
  args.duration = recording.durationMs;
  args.waveform = recording.waveform;
  args.viaRadio = viaRadio();
  const QPointer<Composer> self(this);
  // A coroutine lambda without captures: parameters are copied into the coroutine's frame, while
  // captures would die with the temporary lambda at the end of this statement. The app comes by
  // reference and has to outlive the send; the composer may go sooner, so self is checked before
  // the toast.
  detached([](AppState& app, qint64 chatId, SendArgs args, QPointer<Composer> self) -> QCoro::Task<> {
    try {
      co_await app.send(chatId, QString(), args);
    } catch (const std::exception& e) {
      if (self) self->_toast(i18n::tr(QString::fromUtf8(e.what())));
    }
  }(_app, _chatId, std::move(args), self));
  rebuild();
  _view.jumpToBottom();
}

void Composer::_popIn(QWidget* button) {
  const auto time = motionTime(this, kSwapInMs);
  if (time.count() == 0) return;
  auto* effect = new TransformEffect(button);
  effect->setScale(kSwapFrom);
  effect->setOpacity(0);
  button->setGraphicsEffect(effect);
  // The animation lives with its effect: a newer pop replaces both.
  auto* anim = new Animation(time, effect);
  connect(anim, &Animation::ticked, effect, [effect](double t) {
    // Size runs from 0.55 to 1 with a slight overshoot on the way, while the opacity is already
    // full at half time: t = 0.25 gives 0.5, t = 0.5 gives 1.
    const double k = motion::easeOutBack(t);
    effect->setScale(kSwapFrom + (1 - kSwapFrom) * k);
    effect->setOpacity(std::min(1.0, t * 2));
  });
  const QPointer<QWidget> target(button);
  // Removing the effect deletes it together with the animation, its child, so this waits for the
  // event loop instead of happening inside the animation's own signal. By then a newer pop may
  // have set another effect; the old address is compared, never dereferenced, and the newer effect
  // stays.
  const void* mine = effect;
  connect(anim, &Animation::finished, button, [target, mine] {
    QTimer::singleShot(0, target, [target, mine] {
      if (target && target->graphicsEffect() == mine) target->setGraphicsEffect(nullptr);
    });
  });
  anim->forward(0);
}

void Composer::_syncPanel(bool show) {
  ChatViewState& s = state();
  const Chat* chat = _app.chatById(_chatId);
  // Stickers and GIFs are offered neither in a secret chat nor while editing. The two kinds of
  // panel have different keys, so starting an edit with the panel open swaps it for the plain one.
  const bool rich = !(chat && chat->secret) && !s.editing;
  const QString key = show ? QString(rich ? "rich" : "plain") : QString();
  if (key == _panelKey) return;
  _panelKey = key;
  delete _panel;
  _panel = nullptr;
  if (!show) return;
  const int windowHeight = window() ? window()->height() : 800;
  // Measured when the panel is built; resizing the window while it is open does not change the
  // key, so this height stays.
  const int height = std::clamp(int(windowHeight * kPanelShare), kPanelMin, kPanelMax);
  EmojiPanel::OnSticker onSticker;
  EmojiPanel::OnGif onGif;
  if (rich) {
    onSticker = [this](StickerChoice c) { sendSticker(std::move(c)); };
    onGif = [this](FileRef f) { sendGif(std::move(f)); };
  }
  _panel = new EmojiPanel(
      _app, height, [this](const QString& e) { insertEmoji(e); }, [this] { eraseBack(); }, onSticker, onGif,
      false, 0, _full);
  _full->layout()->addWidget(_panel);
  // Shown now, not when the layout gets to it: the chat measures the composer next.
  _panel->show();
}

// Compares with the height set last, so a keystroke that leaves the text's height alone costs no
// layout. resized() goes out from here as well, because _shape() knows nothing of the field's
// height.
void Composer::_fitField() {
  const int h = _field->wantedHeight();
  if (h == _fieldHeight) return;
  _fieldHeight = h;
  _field->setFixedHeight(h);
  _field->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  updateGeometry();
  Q_EMIT resized();
}

void Composer::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Once per composer, so showing the view again does not pull the focus away from where the user
  // left it.
  if (_focusTaken || !_view.embedded()) return;
  _focusTaken = true;
  // Embedded, the field takes the focus once the view is on screen.
  QTimer::singleShot(0, this, [this] { _field->setFocus(Qt::OtherFocusReason); });
}

void Composer::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange && _field) {
    _field->setFont(chat_text::font(this, kTextPx));
    // Zero is never a wanted height, so the call below sets the field's size again whatever it
    // was.
    _fieldHeight = 0;
    _fitField();
  }
}

// ---- keys

bool Composer::eventFilter(QObject* watched, QEvent* event) {
  // The user placed the caret: by a click in the text or a key.
  if ((watched == _field->viewport() && event->type() == QEvent::MouseButtonPress) ||
      (watched == _field && (event->type() == QEvent::KeyPress || event->type() == QEvent::FocusIn)))
    _caretPlaced = true;
  // Nothing is swallowed here, the event is only noted. Until _caretPlaced is set, insertEmoji and
  // eraseBack work at the end of the text, whatever the field's cursor says.
  return QWidget::eventFilter(watched, event);
}

// True means the key is used up, false leaves it to the caller. Auto-repeat is not acted on, so a
// held Enter sends once and a held Escape closes one layer.
bool Composer::onKey(QKeyEvent* event) {
  if (event->type() != QEvent::KeyPress || event->isAutoRepeat()) return false;
  ChatViewState& s = state();
  const Qt::KeyboardModifiers mods = event->modifiers();
  const int key = event->key();
  const bool mainEnter = key == Qt::Key_Return || (key == Qt::Key_Enter && !(mods & Qt::KeypadModifier));
  if (mainEnter) {
    // Plain Enter sends when enterSends() is set and breaks the line when it is not. Ctrl+Enter
    // sends in both cases. With Shift held it is a line break, even together with Ctrl.
    const bool modifier = mods & Qt::ControlModifier;
    if (!(mods & Qt::ShiftModifier) && (_app.enterSends() || modifier)) {
      detached(send());
      return true;
    }
    // A line break: a new paragraph, also for Shift+Enter (never a line separator).
    _field->textCursor().insertBlock();
    _field->ensureCursorVisible();
    return true;
  }
  if (key == Qt::Key_Escape) {
    // One press undoes one layer: first the emoji panel, then the selection, then the reply or
    // edit. With none of them open the key is not used.
    if (s.emojiOpen) {
      closeEmoji();
      return true;
    }
    if (!s.picked.isEmpty()) {
      s.picked.clear();
      _view.rebuild();
      return true;
    }
    if (s.replyTo || s.editing) {
      s.replyTo.reset();
      if (s.editing) _setText(QString());
      s.editing.reset();
      rebuild();
      return true;
    }
    return false;
  }
  if (key == Qt::Key_Up && !(mods & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier))) {
    // With text in the field Up keeps its usual meaning; in an empty one it is used up whether or
    // not a message to edit was found.
    if (!s.input.isEmpty() || s.editing) return false;
    _editNewest();
    return true;
  }
  return false;
}

bool Composer::_editNewest() {
  const std::optional<User> me = _app.me();
  if (!me) return false;
  // Walks back from the end of the list to the user's latest message that can be edited: one with
  // a positive id and some text, neither special nor a call. The list is a copy that shares its
  // data, so m stays valid even if startEdit changes the app's list.
  const QList<Message> list = _app.messages.value(_chatId);
  for (auto it = list.crbegin(); it != list.crend(); ++it) {
    const Message& m = *it;
    if (m.senderId != me->id || m.id <= 0 || m.text.isEmpty() || special::isSpecial(m) ||
        m.kind == QLatin1String("call"))
      continue;
    startEdit(m);
    return true;
  }
  return false;
}

// ---- the emoji panel and its callbacks

void Composer::toggleEmoji() {
  ChatViewState& s = state();
  if (s.emojiOpen) {
    s.emojiOpen = false;
  } else {
    detached(Haptics::play(Feel::select));
    learnKeyboard(0);  // no on-screen keyboard on this desktop
    s.emojiOpen = true;
  }
  rebuild();
}

void Composer::closeEmoji() {
  if (!state().emojiOpen) return;
  state().emojiOpen = false;
  rebuild();
}

void Composer::learnKeyboard(int bottomInset) {
  // Writes the preference rarely: insets up to kKeyboardMin are ignored, and so is a difference of
  // 1 px. With 300 stored, 301 is skipped.
  if (bottomInset <= kKeyboardMin) return;
  const int stored = _app.pref<int>(QStringLiteral("kb.height"), 0);
  if (std::abs(bottomInset - stored) <= 1) return;
  detached(
      bestEffort(QStringLiteral("keyboard height"), _app.setPref(QStringLiteral("kb.height"), bottomInset)));
}

// Replaces a selection or inserts at the caret. Positions count UTF-16 units, so an emoji of two
// units put in at 3 leaves the caret at 5. The edit is quiet, so it brings no typing notice, and
// rebuild() has to be called here to bring up the send button.
void Composer::insertEmoji(const QString& text) {
  QTextCursor cursor = _field->textCursor();
  if (!_caretPlaced) cursor.movePosition(QTextCursor::End);
  const int start = std::min(cursor.selectionStart(), cursor.selectionEnd());
  ++_quiet;
  cursor.insertText(text);
  --_quiet;
  cursor.setPosition(start + int(text.size()));
  _field->setTextCursor(cursor);
  state().caret = cursor.position();
  // Typing goes on in the field, not in the panel that was clicked.
  _field->setFocus(Qt::OtherFocusReason);
  rebuild();
}

void Composer::eraseBack() {
  QTextCursor cursor = _field->textCursor();
  if (!_caretPlaced) cursor.movePosition(QTextCursor::End);
  ++_quiet;
  if (cursor.hasSelection()) {
    cursor.removeSelectedText();
  } else if (cursor.position() > 0) {
    // Removes a whole visible character, not one code unit: with the caret at 5 after a two-unit
    // emoji the boundary is 3, and an emoji joined from several parts goes in one press. The plain
    // text has one unit per document position, block ends included, so positions carry over.
    const QString text = state().input.toPlainText();
    const int caret = std::min(cursor.position(), int(text.size()));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(caret);
    qsizetype from = finder.toPreviousBoundary();
    // toPreviousBoundary gives -1 when it finds none; one unit is then removed.
    if (from < 0) from = caret - 1;
    cursor.setPosition(int(from));
    cursor.setPosition(caret, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
  --_quiet;
  _field->setTextCursor(cursor);
  state().caret = cursor.position();
  _field->setFocus(Qt::OtherFocusReason);
  rebuild();
}

void Composer::closeReply() {
  ChatViewState& s = state();
  // The text is cleared for an edit only, as it came from the message; text typed for a reply
  // stays.
  if (s.editing) _setText(QString());
  s.editing.reset();
  s.replyTo.reset();
  rebuild();
}

// ---- staged files and the attachment panel

QCoro::Task<> Composer::stageFiles(QStringList paths) {
  const StillShown still(this);
  // One file after another, so the tiles keep the order of paths and each appears as soon as it is
  // ready. Thumbnails are made on a worker to keep decoding off the interface thread. If the
  // composer is gone after a wait, the remaining files are dropped.
  for (const QString& path : paths) {
    QFuture<QByteArray> work = QtConcurrent::run(workers(), [path] { return stagedThumb(path); });
    const QByteArray thumb = co_await work;
    if (!still) co_return;
    state().staged.append(StagedFile{path, thumb});
    rebuild();
  }
}

QCoro::Task<> Composer::stageImage(QImage image) {
  if (image.isNull()) co_return;
  const StillShown still(this);
  // A pasted picture has no file, so it is written to one first and then staged like a chosen
  // file.
  QFuture<QString> work = QtConcurrent::run(workers(), [image] { return keepPasted(image); });
  const QString path = co_await work;
  if (!still) co_return;
  if (path.isEmpty()) {
    _toast(i18n::tr(QStringLiteral("Could not keep the pasted picture")));
    co_return;
  }
  QCoro::Task<> staging = stageFiles(QStringList{path});
  co_await std::move(staging);
}

Composer::PhotoEditor& Composer::photoEditor() {
  // Returned by reference and shared by all composers, so assigning to it changes the editor for
  // each later edit.
  static PhotoEditor editor = [](QWidget* context, QString path) {
    return photo_editor::editPhoto(context, std::move(path));
  };
  return editor;
}

QCoro::Task<> Composer::editStaged(int index) {
  const StillShown still(this);
  if (index < 0 || index >= state().staged.size()) co_return;
  const QString path = state().staged.at(index).path;
  const std::optional<QString> edited = co_await photoEditor()(this, path);
  // The list may have grown shorter during the wait, so the index is checked again. No result
  // leaves the staged file as it was.
  if (!edited || !still || index >= state().staged.size()) co_return;
  QByteArray thumb;
  try {
    thumb = co_await photo_editor::editThumb(*edited);
  } catch (const std::exception&) {
    // The edited file stays staged; only its picture is missing.
    logFailure(QStringLiteral("edited photo thumbnail"));
  }
  if (!still || index >= state().staged.size()) co_return;
  state().staged[index] = StagedFile{*edited, thumb};
  rebuild();
}

QCoro::Task<> Composer::attach() {
  const StillShown still(this);
  ChatViewState& s = state();
  AppState& app = _app;
  const qint64 chatId = _chatId;
  // The typed text becomes the caption and goes, with the id of the reply target, to the panel;
  // the field is emptied meanwhile. Both are kept in local copies, because they are put back if
  // the panel closes with taken still false.
  const QString caption = s.input.toPlainText().trimmed();
  const std::optional<Message> reply = s.replyTo;
  _setText(QString());
  s.replyTo.reset();
  rebuild();
  _field->clearFocus();
  auto taken = std::make_shared<bool>(false);
  const Chat* chat = app.chatById(chatId);
  const bool rich = !(chat && chat->secret);
  const std::optional<qint64> replyId = reply ? std::optional<qint64>(reply->id) : std::nullopt;
  const bool radio = viaRadio();
  QCoro::Task<> panel = attach::showAttachPanel(this, app, caption, taken, chatId, rich, replyId, radio);
  co_await std::move(panel);
  if (still && !*taken) {
    // Anything typed or chosen in the meantime wins over the old caption and reply.
    if (!caption.isEmpty() && state().input.isEmpty()) _setText(caption);
    if (reply && !state().replyTo) state().replyTo = reply;
    rebuild();
  }
  // The draft and the scroll run even when the view has gone.
  const QString text = still ? state().input.toPlainText() : QString();
  if (still) {
    detached(bestEffort(QStringLiteral("draft"), app.saveDraft(chatId, text)));
    _view.jumpToBottom();
  }
}

// ---- the secret chat without a key

SecretNoKey::SecretNoKey(AppState& app, const Chat& chat, std::function<void(qint64)> onNew, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("secretNoKey"));
  // An empty secB is tested first, so a chat still waiting for the other side is never reported as
  // a lost key. A missing key counts as lost only once secrets() is ready; until then the keys are
  // still being read.
  if (chat.secB.isEmpty()) {
    _state = State::waiting;
    // The chat's own title comes first, then the peer's display name, then the login: with the
    // first two empty and the login "kit7" the notice reads "Waiting for kit7 to come online…".
    const QString title = chat.peer
                              ? (chat.peer->displayName.isEmpty() ? chat.peer->login : chat.peer->displayName)
                              : chat.title;
    _text = i18n::tr(QStringLiteral("Waiting for")) + QLatin1Char(' ') +
            (chat.title.isEmpty() ? title : chat.title) + QLatin1Char(' ') +
            i18n::tr(QStringLiteral("to come online…"));
  } else if (!app.secrets().ready()) {
    _state = State::reading;
    _text = i18n::tr(QStringLiteral("Reading the keys of this phone…"));
  } else {
    _state = State::lost;
    _text = i18n::tr(QStringLiteral(
        "The key of this secret chat is not on this device, so nothing can be read or written here."));
  }
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 14, 18, 14);
  layout->setSpacing(10);
  auto* label = new QLabel(_text, this);
  label->setObjectName(QStringLiteral("secretNoKeyText"));
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignCenter);
  layout->addWidget(label);
  // Without a peer there is nobody to start a new chat with, so the text stands alone.
  if (_state == State::lost && chat.peer) {
    auto* button = new QPushButton(i18n::tr(QStringLiteral("Start a new secret chat")), this);
    button->setObjectName(QStringLiteral("newSecret"));
    button->setProperty("lkRole", QStringLiteral("filled"));
    // The id is copied, since chat is a reference that may not live as long as the button.
    const qint64 peer = chat.peer->id;
    connect(button, &QPushButton::clicked, this, [onNew, peer] { onNew(peer); });
    layout->addWidget(button, 0, Qt::AlignHCenter);
  }
}

void SecretNoKey::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Theme& t = ChatTheme::of(this);
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(Qt::NoPen);
  // Two coats in the same shape: the surface colour goes under the bar colour, so a translucent
  // bar blends with the surface rather than with the chat behind.
  p.setBrush(QColor::fromRgba(t.scheme.surface));
  p.drawRoundedRect(box, kNoticeRadius, kNoticeRadius);
  p.setBrush(t.chat.bar);
  p.drawRoundedRect(box, kNoticeRadius, kNoticeRadius);
}

}  // namespace lk
