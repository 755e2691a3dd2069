/*
 * Runs the panel from which files and other attachments are sent into one chat. select() sets the
 * tab and _rebuild() replaces the body to match. Picked files leave through _sendPicked(), while
 * special messages and forwards go through _run(), which allows one action at a time and closes
 * the panel on success. The opener learns through a shared flag whether the caption was used. A
 * pick closes the panel before it sends, so its outcome travels in a PickRun that
 * showAttachPanel() waits for.
 */
#include "attachments/attach_panel.h"

#include <QDateTime>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "attachments/attach_ui.h"
#include "base/audio_length.h"
#include "base/clock.h"
#include "base/engines.h"
#include "base/errors.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/state.h"
#include "core/state_send.h"
#include "core/track_info.h"
#include "kit/sheet.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/widgets.h"

namespace lk {

namespace attach {

namespace {

constexpr QRgb kBarrier = 0x61000000;  // 38 % black

bool startsWithDigit(const QFileInfo& f) {
  const QString name = f.fileName();
  return !name.isEmpty() && name[0].isDigit();
}

QString base36(qint64 n) {
  return QString::number(n, 36);
}

}  // namespace

// One instance for the whole process, made on first use. A hook that is set takes the place of the
// real thing: panel replaces the sheet, pickFiles the file dialog.
Seams& seams() {
  static Seams s;
  return s;
}

// Puts audio files ahead of the others, which keep the order in which they were picked, and
// decides whether the tracks form an album.
PickPlan planPicked(const QStringList& paths, qint64 nowMicros) {
  PickPlan plan;
  QStringList others;
  for (const QString& p : paths) {
    if (track_info::isAudioFile(QFileInfo(p).fileName(), QString()))
      plan.audio.append(p);
    else
      others.append(p);
  }
  // Tracks are sorted only if each name starts with a digit. "01 a.mp3" together with "intro.mp3"
  // stays as picked, since the second name has no number to sort by.
  const bool numbered = std::all_of(plan.audio.begin(), plan.audio.end(),
                                    [](const QString& p) { return startsWithDigit(QFileInfo(p)); });
  if (numbered)
    std::stable_sort(plan.audio.begin(), plan.audio.end(), [](const QString& a, const QString& b) {
      return track_info::compareTrackNames(QFileInfo(a).fileName(), QFileInfo(b).fileName()) < 0;
    });
  plan.order = plan.audio + others;
  // Two or more tracks share one tag, made of the time in base 36 and their count: a time of 46
  // with three tracks gives "album:1a3". A single track gets none.
  if (plan.audio.size() >= 2)
    plan.albumMeta = QStringLiteral("album:") + base36(nowMicros) + QString::number(plan.audio.size());
  return plan;
}

// Gathers matching files from the messages of all chats, newest first, each name and size once.
// Voice and round messages are left out, as are messages without a positive id. A chat that is not
// rich gets an empty list.
QList<Message> sentFiles(const QHash<qint64, QList<Message>>& messages, bool rich,
                         const std::function<bool(const FileRef&)>& filter) {
  if (!rich) return {};
  // Pointers spare copying whole messages while sorting. They stay valid because the hash is not
  // changed during the call.
  QList<const Message*> found;
  for (auto it = messages.cbegin(); it != messages.cend(); ++it)
    for (const Message& m : it.value())
      if (m.id > 0 && m.file && m.kind != QLatin1String("voice") && m.kind != QLatin1String("round") &&
          filter(*m.file))
        found.append(&m);
  std::stable_sort(found.begin(), found.end(),
                   [](const Message* a, const Message* b) { return a->createdAt > b->createdAt; });
  QList<Message> out;
  QSet<QString> seen;
  for (const Message* m : found) {
    // The list is already sorted, so of several messages with the same file the newest is kept.
    // The same name with another size counts as a different file.
    const QString key = m->file->name + QLatin1Char('/') + QString::number(m->file->size);
    if (seen.contains(key)) continue;
    seen.insert(key);
    out.append(*m);
    // Checked after the filter and the duplicates, so the limit counts distinct files.
    if (out.size() == kRecentLimit) break;
  }
  return out;
}

// Unless the hook is set, this returns when the sheet is closed and, if a pick has begun, its
// first file was accepted or refused. By then *captionTaken no longer changes, so the caller can
// decide whether to keep its text. The pointer must not be null.
QCoro::Task<> showAttachPanel(QWidget* context, AppState& app, QString caption,
                              std::shared_ptr<bool> captionTaken, qint64 chatId, bool rich,
                              std::optional<qint64> replyTo, bool viaRadio) {
  if (seams().panel) {
    seams().panel(caption, *captionTaken);
    co_return;
  }
  // Built inside the window so that it takes the window's theme from the start.
  auto* panel =
      new AttachPanel(app, chatId, replyTo, caption, rich, captionTaken, viaRadio, context->window());
  // Held here because the panel may be deleted with the sheet, before the wait at the end.
  const std::shared_ptr<AttachPanel::PickRun> run = panel->pickRun();
  BottomSheet::Options options;
  options.maxWidth = AttachPanel::kMaxWidth;
  options.maxHeightFactor = 1.0;
  options.barrier = QColor::fromRgba(kBarrier);
  co_await sheet::show(context, panel, options);
  // A pick that was refused at its first file gives the caption back.
  if (run->started) co_await run->settled.wait();
}

}  // namespace attach

// ---- the panel

AttachPanel::AttachPanel(AppState& state, qint64 chatId, std::optional<qint64> replyTo, QString caption,
                         bool rich, std::shared_ptr<bool> sentFlag, bool viaRadio, QWidget* parent)
    : QWidget(parent),
      _state(state),
      _chatId(chatId),
      _replyTo(replyTo),
      _rich(rich),
      _sentFlag(std::move(sentFlag)),
      _viaRadio(viaRadio),
      _captionCtl(std::move(caption)) {
  setObjectName(QStringLiteral("attachPanel"));
  // The order here is the order in the strip. A chat that is not rich offers only the file and
  // sound tabs.
  _tabs = {Tab::file};
  if (_rich) _tabs << Tab::location << Tab::checklist << Tab::poll;
  _tabs << Tab::sound;
  if (_rich) _tabs << Tab::contact;
  // Set once: a reply taken by a send is never handed out again.
  _reply = _replyTo;

  _context = std::make_unique<AttachPanelContext>(AttachPanelContext{_state, _chatId, _viaRadio});
  // The location and contact tabs work through these three calls, so what they send follows the
  // panel's own rules for the reply, the busy state and closing.
  _context->takeReply = [this] { return _takeReply(); };
  _context->send = [this](QString kind, QString text, QString meta) {
    return _sendSpecial(std::move(kind), std::move(text), std::move(meta));
  };
  _context->close = [this] { _close(); };

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  _header = new QWidget(this);
  _header->setFixedHeight(kHeaderHeight);
  auto* hl = new QHBoxLayout(_header);
  hl->setContentsMargins(12, 0, 12, 0);
  auto* closeButton = attach_ui::roundButton(
      QStringLiteral("close"), [this] { _close(); }, _header);
  closeButton->setObjectName(QStringLiteral("attachClose"));
  _titleLabel = new QLabel(_header);
  _titleLabel->setAlignment(Qt::AlignCenter);
  QFont tf = _titleLabel->font();
  tf.setPixelSize(17);
  tf.setWeight(QFont::DemiBold);
  _titleLabel->setFont(tf);
  _sendButton = attach_ui::sheetAction(i18n::tr(QStringLiteral("Send")), _header);
  _sendButton->setObjectName(QStringLiteral("attachSend"));
  // One button serves two tabs, so the tab that is current at the click decides what is sent.
  connect(_sendButton, &QPushButton::clicked, this, [this] {
    if (_tab == Tab::poll) _sendPoll();
    if (_tab == Tab::checklist) _sendChecklist();
  });
  hl->addWidget(closeButton);
  hl->addWidget(_titleLabel, 1);
  hl->addWidget(_sendButton);
  outer->addWidget(_header);

  auto* holder = new QWidget(this);
  _bodyHolder = new QVBoxLayout(holder);
  _bodyHolder->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(holder, 1);

  // The strip belongs to no layout: it floats over the body and is placed by hand. It is built
  // before the first _rebuild(), which raises and places it.
  _strip = new QWidget(this);
  _strip->setObjectName(QStringLiteral("attachStrip"));
  _buildStrip();
  _rebuild();
}

AttachPanel::~AttachPanel() {
  // A pick that never started sending settles nothing; the opener waits only on started runs.
  if (!_pickRun->started) _pickRun->settled.complete(false);
}

// Takes a share of the window's height, plus a share of the keyboard's while that is open, and
// holds it between kMinHeight and the window less kWindowGap. In a window lower than the gap the
// result is 0, not a negative height.
int AttachPanel::heightFor(int windowHeight, int keyboardInset) {
  const double wanted = windowHeight * kHeightShare + (keyboardInset > 0 ? keyboardInset * kInsetShare : 0);
  const int most = windowHeight - kWindowGap;
  // Under 460 high the floor would pass the window: the window's bound wins.
  return std::max(0, std::min(most, std::max(kMinHeight, int(wanted))));
}

QSize AttachPanel::sizeHint() const {
  const QWidget* w = window();
  // Without a parent, window() is the panel itself, whose height cannot serve as a guide, so 900
  // is used.
  const int h = (w && w != this) ? w->height() : 900;
  return {kMaxWidth, heightFor(h) - 36};  // the sheet's handle area lies above
}

void AttachPanel::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  _placeStrip();
}

QString AttachPanel::label(Tab tab) {
  switch (tab) {
    case Tab::file:
      return i18n::tr(QStringLiteral("File"));
    case Tab::location:
      return i18n::tr(QStringLiteral("Location"));
    case Tab::checklist:
      return i18n::tr(QStringLiteral("Checklist"));
    case Tab::poll:
      return i18n::tr(QStringLiteral("Poll"));
    case Tab::sound:
      return i18n::tr(QStringLiteral("Audio"));
    case Tab::contact:
      return i18n::tr(QStringLiteral("Contact"));
  }
  return {};
}

// Tabs the panel does not offer are ignored, such as the poll in a chat that is not rich. _tab is
// set first because _rebuild() builds the body from it.
void AttachPanel::select(Tab tab) {
  if (!_tabs.contains(tab)) return;
  _tab = tab;
  _rebuild();
  // The strip is not rebuilt. Its tabs ask through a callback whether they are the current one, so
  // they only need a repaint.
  for (QWidget* t : _strip->findChildren<QWidget*>())
    t->update();
  // Typing right after the switch goes into the question.
  if (tab == Tab::poll)
    if (auto* question = _body->findChild<QPlainTextEdit*>(QStringLiteral("questionField")))
      question->setFocus(Qt::TabFocusReason);
}

// Runs one action at a time; a call while another is busy returns without starting. The action is
// taken by value, which keeps the captures of a lambda coroutine alive in this frame while its
// task runs.
QCoro::Task<> AttachPanel::_run(std::function<QCoro::Task<>()> action) {
  if (_busy) co_return;
  const StillShown still(this);
  _busy = true;
  _refreshHeader();
  // Noted before the action starts, because it is the action that takes the reply.
  const std::optional<qint64> replyBefore = _reply;
  try {
    QCoro::Task<> task = action();
    co_await std::move(task);
  } catch (const ApiException& e) {
    // With the panel gone there are no members to reset and no place to show the error.
    if (!still) co_return;
    _busy = false;
    if (!_reply) _reply = replyBefore;  // a failed send gives back the reply it took
    _refreshHeader();
    widgets::toast(this, e.toString());
    co_return;
  } catch (const std::exception& e) {
    if (!still) co_return;
    _busy = false;
    if (!_reply) _reply = replyBefore;
    _refreshHeader();
    widgets::toast(this, i18n::trError(QString::fromUtf8(e.what())));
    co_return;
  }
  // _busy stays set on success, so no second action can start while the sheet closes.
  if (still) _close();
}

// Returns true only if the message was sent: a busy panel or a failed request gives false.
QCoro::Task<bool> AttachPanel::_sendSpecial(QString kind, QString text, QString meta) {
  AppState& app = _state;
  const qint64 chat = _chatId;
  // _run() deals with exceptions itself, so this flag carries the outcome. The action may hold it
  // by reference because this frame waits for _run() to finish.
  bool sent = false;
  // The action and the task are named: g++ 12 destroys a lambda temporary of a
  // co_await expression twice.
  std::function<QCoro::Task<>()> action = [this, &app, chat, kind, text, meta, &sent]() -> QCoro::Task<> {
    // Taken inside the action, after _run() has noted it. Taken earlier, it could not be given
    // back after a failure.
    const std::optional<qint64> reply = _takeReply();
    QCoro::Task<> sending = app.sendSpecial(chat, kind, reply, meta, text);
    co_await std::move(sending);
    sent = true;
  };
  QCoro::Task<> running = _run(std::move(action));
  co_await std::move(running);
  co_return sent;
}

// Empties the stored caption and raises the shared flag, which tells the opener that its text is
// in use.
QString AttachPanel::_takeCaption() {
  const QString text = _captionCtl.trimmed();
  _captionCtl.clear();
  *_sentFlag = true;
  return text;
}

// The first caller gets the reply and later ones get nullopt, so that only one message answers it.
std::optional<qint64> AttachPanel::_takeReply() {
  return std::exchange(_reply, std::nullopt);
}

void AttachPanel::_close() {
  sheet::close(this);
}

// Keeps the user's own files and leaves out audio, pictures and videos by MIME type. While no user
// is known the list is empty.
QList<Message> AttachPanel::recentFiles() const {
  const QList<Message> all = attach::sentFiles(_state.messages, _rich, [](const FileRef& f) {
    return !f.mime.startsWith(QLatin1String("audio/")) && !f.mime.startsWith(QLatin1String("image/")) &&
           !f.mime.startsWith(QLatin1String("video/"));
  });
  const std::optional<User> me = _state.me();
  QList<Message> out;
  for (const Message& m : all)
    if (me && m.senderId == me->id) out.append(m);
  return out;
}

// Unlike recentFiles(), this takes audio from any sender.
QList<Message> AttachPanel::recentAudio() const {
  return attach::sentFiles(_state.messages, _rich,
                           [](const FileRef& f) { return f.mime.startsWith(QLatin1String("audio/")); });
}

// Send shows on the poll and checklist tabs alone, and is enabled when nothing runs and the
// current form is ready. The location tab does without the header.
void AttachPanel::_refreshHeader() {
  _header->setVisible(_tab != Tab::location);
  _titleLabel->setText(label(_tab));
  const bool sends = _tab == Tab::poll || _tab == Tab::checklist;
  _sendButton->setVisible(sends);
  // Keeps the title centred while the Send button is hidden.
  _sendButton->setEnabled(
      !_busy && ((_tab == Tab::poll && pollReady()) || (_tab == Tab::checklist && checklistReady())));
  if (!sends) {
    QSizePolicy sp = _sendButton->sizePolicy();
    sp.setRetainSizeWhenHidden(true);
    _sendButton->setSizePolicy(sp);
  }
}

void AttachPanel::_rebuild() {
  if (_body) {
    // Hidden at once but deleted later: a rebuild can be started by a widget inside the old body,
    // whose handler has to finish first.
    _body->hide();
    _body->deleteLater();
  }
  QWidget* content = nullptr;
  switch (_tab) {
    case Tab::file:
      content = _files(false);
      break;
    case Tab::sound:
      content = _files(true);
      break;
    case Tab::poll:
      content = _poll();
      break;
    case Tab::checklist:
      content = _checklist();
      break;
    case Tab::location:
      content = attach_tabs::locationTab(*_context, this);
      break;
    case Tab::contact:
      content = attach_tabs::contactTab(*_context, this);
      break;
  }
  _body = content;
  _bodyHolder->addWidget(content);
  _refreshHeader();
  _strip->raise();
  _placeStrip();
}

QWidget* AttachPanel::_card(const QList<QWidget*>& rows) {
  return attach_ui::card(rows, this);
}

QWidget* AttachPanel::_caption2(const QString& text) {
  return attach_ui::caption2(text, this);
}

QWidget* AttachPanel::_action(const QString& icon, const QString& text, std::function<void()> onTap) {
  return attach_ui::actionRow(icon, text, std::move(onTap), this);
}

// The message must have a file, which sentFiles() ensures. A tap forwards it to this chat, and the
// handler holds its own copy of the message because the list it came from is gone by then.
QWidget* AttachPanel::_fileRow(const Message& m, bool audio) {
  QString sub = i18n::fileSize(m.file->shownSize()) + QStringLiteral(" · ");
  // Audio is gathered from different chats, so its row names the chat; other files show when they
  // were sent.
  if (audio) {
    const Chat* chat = _state.chatById(m.chatId);
    sub += chat ? chat->title : QString();
  } else {
    sub += i18n::shortStamp(m.createdAt);
  }
  AppState& app = _state;
  const qint64 chatId = _chatId;
  auto* row = attach_ui::fileRow(audio ? QStringLiteral("play") : QStringLiteral("doc"), m.file->name, sub,
                                 audio, this);
  connect(row, &attach_ui::TapRow::tapped, this,
          [this, &app, m, chatId] { detached(_run([&app, m, chatId] { return app.forward(m, chatId); })); });
  return row;
}

QWidget* AttachPanel::_files(bool audio) {
  auto scroll = attach_ui::scrollList(this);
  QVBoxLayout* col = scroll.column;
  QList<QWidget*> actions;
  if (!audio)
    actions << _action(QStringLiteral("picture"), i18n::tr(QStringLiteral("Choose from Gallery")),
                       [this] { detached(_pickFiles(attach::PickType::media)); });
  actions << _action(QStringLiteral("cloud"), i18n::tr(QStringLiteral("Choose from Files")), [this, audio] {
    detached(_pickFiles(audio ? attach::PickType::audio : attach::PickType::any));
  });
  col->addWidget(_card(actions));
  const QList<Message> recent = audio ? recentAudio() : recentFiles();
  if (!recent.isEmpty()) {
    col->addWidget(
        _caption2(i18n::tr(audio ? QStringLiteral("Your chats") : QStringLiteral("Recently sent"))));
    QList<QWidget*> rows;
    for (const Message& m : recent)
      rows << _fileRow(m, audio);
    col->addWidget(_card(rows));
  }
  // The strip covers the lowest kStripHeight + 12 of the panel. This space lets the last row
  // scroll clear of it with 4 to spare.
  col->addSpacing(kStripHeight + 16);
  col->addStretch(1);
  return scroll.area;
}

QCoro::Task<> AttachPanel::_pickFiles(attach::PickType type) {
  const StillShown still(this);
  QStringList paths;
  if (attach::seams().pickFiles) {
    paths = attach::seams().pickFiles(type);
  } else {
    // PickType::any leaves the filter empty, and the dialog then lists all files.
    QString filter;
    if (type == attach::PickType::media)
      filter = i18n::tr(QStringLiteral("Pictures and videos")) +
               QStringLiteral(
                   " (*.jpg *.jpeg *.png *.gif *.webp *.heic *.heif *.bmp *.mp4 *.mov *.m4v *.webm "
                   "*.mkv *.avi)");
    else if (type == attach::PickType::audio)
      filter =
          i18n::tr(QStringLiteral("Audio files")) +
          QStringLiteral(" (*.mp3 *.m4a *.aac *.flac *.wav *.ogg *.oga *.opus *.aif *.aiff *.wma *.alac)");
    paths =
        QFileDialog::getOpenFileNames(window(), i18n::tr(QStringLiteral("Choose files")), QString(), filter);
  }
  // The dialog runs an event loop of its own, so the panel may have closed by the time it returns.
  if (paths.isEmpty() || !still) co_return;
  co_await _sendPicked(paths);
}

// Sends the files one after another, with the panel already closed. Whatever the loop needs is
// therefore copied into locals before _close(), since the panel may be deleted while files still
// go out.
QCoro::Task<> AttachPanel::_sendPicked(QStringList paths) {
  const attach::PickPlan plan = attach::planPicked(paths, clock::now() * 1000);
  AppState& app = _state;
  const qint64 chatId = _chatId;
  const bool viaRadio = _viaRadio;
  const std::shared_ptr<bool> flag = _sentFlag;
  const std::shared_ptr<PickRun> run = _pickRun;
  QString caption = _takeCaption();
  std::optional<qint64> reply = _takeReply();
  const QSet<QString> audio(plan.audio.begin(), plan.audio.end());
  // Must come before _close(): showAttachPanel() reads it once the sheet is closed, and the
  // destructor settles a run that has not started as failed.
  run->started = true;
  // The window can outlast the panel and so shows the error messages. The pointer turns null if
  // the window goes too.
  QPointer<QWidget> notices = window();
  _close();
  // The panel is gone from here on: only locals are used.
  bool first = true;
  for (const QString& path : plan.order) {
    const QFileInfo info(path);
    // A skipped path leaves first untouched, so the caption and the reply wait for the first file
    // that is really sent.
    if (path.isEmpty() || !info.isAbsolute()) continue;  // not a local file
    SendArgs args;
    args.filePath = path;
    args.viaRadio = viaRadio;
    args.replyTo = reply;
    const bool isAudio = audio.contains(path);
    if (isAudio) {
      args.meta = plan.albumMeta;
      QCoro::Task<qint64> length = audio_length::of(path);
      args.duration = co_await std::move(length);
    }
    const QString text = caption;
    try {
      QCoro::Task<> sending = app.send(chatId, text, args);
      co_await std::move(sending);
    } catch (const ApiException& e) {
      // The caption the refused first file carried goes back to the composer.
      if (first) *flag = false;
      if (notices) widgets::toast(notices, e.toString());
      // Settled after the flag is reset, so that the opener wakes to the right value. The run ends
      // with the first refusal: if the third of five files fails, two are sent and the last two
      // are not tried.
      run->settled.complete(false);
      co_return;
    }
    // The first file settles what happens to the caption, so the opener need not wait for the
    // others.
    if (first) run->settled.complete(true);
    first = false;
    // Caption and reply go with the first file alone; the following ones are sent without them.
    caption.clear();
    reply.reset();
  }
  // Also reached when each path was skipped, where the opener would otherwise wait without end.
  run->settled.complete(true);
}

void AttachPanel::_buildStrip() {
  auto* outer = new QHBoxLayout(_strip);
  outer->setContentsMargins(4, 4, 4, 4);
  // Tabs share the width; below 82 points each they scroll at their natural widths.
  auto* area = new QScrollArea(_strip);
  area->setObjectName(QStringLiteral("stripScroll"));
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* row = new QWidget(area);
  row->setObjectName(QStringLiteral("stripRow"));
  area->setStyleSheet(QStringLiteral("QScrollArea, QWidget#stripRow { background: transparent; }"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (Tab t : _tabs) {
    // The first callback tells the tab whether it is the current one, the second switches to it.
    // Both read the panel's state when called, so the strip can stay as built.
    auto* tab = attach_ui::stripTab(
        attach_ui::tabIcon(int(t)), label(t), [this, t] { return _tab == t; }, [this, t] { select(t); }, row);
    tab->setMinimumWidth(kTabMinWidth);
    _stripTabs << tab;
    layout->addWidget(tab, 1);
  }
  area->setWidget(row);
  outer->addWidget(area);
  attach_ui::paintStrip(_strip);
}

// Keeps the strip 12 away from the left, right and bottom edges: in a panel 500 wide it is 476
// wide. The check covers a resize that comes before the strip is built.
void AttachPanel::_placeStrip() {
  if (!_strip) return;
  _strip->setGeometry(12, height() - kStripHeight - 12, width() - 24, kStripHeight);
  _strip->raise();
}

}  // namespace lk
