// The composer's sending: new messages with their reply and staged files,
// edits, the send menu, sending later, the radio route, stickers and GIFs.

#include "conversation/sending.h"

#include <QHash>
#include <QStringList>

#include "attachments/schedule_ui.h"
#include "base/errors.h"
#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "communities/flock.h"
#include "conversation/chat.h"
#include "conversation/composer.h"
#include "core/state.h"
#include "kit/menu.h"
#include "kit/still_shown.h"
#include "kit/widgets.h"
#include "radio/radio.h"

namespace lk {

namespace {

// Turns what stands in the composer into calls on AppState: a plain text, one message per staged
// file, an edit, a scheduled send, or a sticker or GIF. Sends and edits empty the composer first
// and put the text back after some failures, while scheduling empties it only after success. The
// send menu leads into the same send and scheduling paths, with radio or silence asked for that
// one send. The coroutines share the chat's view state and check after each wait that the composer
// is still shown before touching it again.
enum class MenuChoice { silent, radio, later };

constexpr int kMenuMinWidth = 210;

// A row of the send menu: the menu is at least 210 wide.
class SendMenuRow : public MenuRow {
 public:
  // The choice travels as the row's number and comes back from the popup in sendMenu, which casts
  // it to MenuChoice again.
  SendMenuRow(MenuChoice choice, const QString& icon, const QString& text, QWidget* context)
      : MenuRow(int(choice), icon, text, false, false, context) {
    // Hidden explicitly, since Qt shows a child along with its parent unless the child was hidden
    // by hand.
    hide();
  }
  QSize sizeHint() const override {
    QSize s = MenuRow::sizeHint();
    s.setWidth(std::max(s.width(), kMenuMinWidth));
    return s;
  }
};

}  // namespace

namespace sending {

// The match is exact and case-sensitive: ":D" is found, ":d" is not. An unknown word gives an
// empty string, which prepareText takes as "leave it".
QString emojiFor(const QString& word) {
  static const QHash<QString, QString> table = {
      {QStringLiteral(":)"), QStringLiteral("\U0001F642")},
      {QStringLiteral(":-)"), QStringLiteral("\U0001F642")},
      {QStringLiteral(":D"), QStringLiteral("\U0001F603")},
      {QStringLiteral(";)"), QStringLiteral("\U0001F609")},
      {QStringLiteral(":("), QStringLiteral("\U0001F641")},
      {QStringLiteral(":P"), QStringLiteral("\U0001F61B")},
      {QStringLiteral("<3"), QStringLiteral("\u2764\uFE0F")},
      {QStringLiteral(":O"), QStringLiteral("\U0001F62E")},
      {QStringLiteral("xD"), QStringLiteral("\U0001F606")},
  };
  return table.value(word);
}

// Only a whole piece between spaces is replaced: "hi :) " becomes "hi" and the smiley, but ":)!"
// stays as typed, and so does a smiley joined to a word by a line break. Double spaces survive,
// because split keeps the empty pieces and join puts the spaces back.
QString prepareText(const QString& text, bool replace) {
  const QString trimmed = text.trimmed();
  if (!replace) return trimmed;
  QStringList pieces = trimmed.split(QLatin1Char(' '));
  for (QString& piece : pieces) {
    const QString emoji = emojiFor(piece);
    if (!emoji.isEmpty()) piece = emoji;
  }
  return pieces.join(QLatin1Char(' '));
}

// One instance for the whole process. Its radio pair, when set, overrides radioMine with the first
// value and radioReady with the second; its sent hook sees each text and its arguments just before
// send passes them on.
Probe& probe() {
  static Probe p;
  return p;
}

}  // namespace sending

// ---- the radio route

bool Composer::radioMine() const {
  if (sending::probe().radio) return sending::probe().radio->first;
  const Chat* chat = _app.chatById(_chatId);
  // A secret chat never counts as reachable by radio, so the toggle and the menu row stay out of
  // reach there too.
  if (chat && chat->secret) return false;
  return _app.radio().up() && _app.flock().canCarry(_chatId);
}

bool Composer::radioReady() const {
  if (sending::probe().radio) return sending::probe().radio->second;
  return radioMine() && _app.flock().peersHaveRadio(_chatId);
}

// The switch alone is not enough. radioOn keeps its value while the radio is not ready, so the
// choice takes effect again once it is.
bool Composer::viaRadio() const {
  return radioReady() && state().radioOn;
}

void Composer::pressRadio() {
  detached(Haptics::play(Feel::select));
  // The switch flips only while the radio is ready; otherwise the press just explains why, leaving
  // radioOn alone.
  if (radioReady()) {
    state().radioOn = !state().radioOn;
    rebuild();
    _toast(i18n::tr(state().radioOn ? QStringLiteral("By radio: on") : QStringLiteral("By radio: off")));
    return;
  }
  const Chat* chat = _app.chatById(_chatId);
  const bool group = chat && chat->type == QLatin1String("group");
  _toast(i18n::tr(group ? QStringLiteral("Nobody else in this chat has a radio connected")
                        : QStringLiteral("The other person has no radio connected")));
}

// ---- sending

QCoro::Task<> Composer::send(SendOptions options) {
  const StillShown still(this);
  ChatViewState& s = state();
  // The app and the chat id are held as locals because the file loop goes on after a wait even
  // when the composer is gone.
  AppState& app = _app;
  const qint64 chatId = _chatId;
  // Kept as typed, before trimming and emoji, so a failed send gives back exactly what was
  // written.
  const QString typed = s.input.toPlainText();
  const QString text =
      sending::prepareText(typed, app.pref<bool>(QString::fromLatin1(sending::kReplacePref), true));
  // Staged files may go without a caption, but an edit needs text even when files are staged.
  if (text.isEmpty() && (s.staged.isEmpty() || s.editing)) co_return;

  if (s.editing) {
    const Message message = *s.editing;
    s.editing.reset();
    _setText(QString());
    rebuild();
    std::optional<QString> failure;
    try {
      QCoro::Task<> editing = app.edit(message, text);
      co_await std::move(editing);
    } catch (const std::exception& e) {
      failure = errorText(e);
    }
    // Without the composer there is nowhere to show the failure or restore the text.
    if (!failure || !still) co_return;
    _toast(*failure);
    // The edit comes back while nothing else was started meanwhile.
    if (state().input.isEmpty() && !state().editing && !state().replyTo) {
      state().editing = message;
      _setText(typed);
      rebuild();
    }
    co_return;
  }

  // Reply, route and files are copied out before the state is cleared below; the calls further
  // down work from these copies.
  const std::optional<Message> reply = s.replyTo;
  const std::optional<qint64> replyId = reply ? std::optional<qint64>(reply->id) : std::nullopt;
  const bool radio = options.radio || viaRadio();
  const QList<StagedFile> files = s.staged;
  s.replyTo.reset();
  s.staged.clear();
  _setText(QString());
  // Stopped before the empty draft is saved, so a timeout still pending from the typed text cannot
  // follow it.
  s.draftTimer->stop();
  rebuild();
  detached(bestEffort(QStringLiteral("draft"), app.saveDraft(chatId, QString())));
  _view.jumpToBottom();

  if (files.isEmpty()) {
    SendArgs args;
    args.replyTo = replyId;
    args.viaRadio = radio;
    args.silent = options.silent;
    if (sending::probe().sent) sending::probe().sent(text, args);
    std::optional<QString> failure;
    try {
      QCoro::Task<> sending = app.send(chatId, text, args);
      co_await std::move(sending);
    } catch (const std::exception& e) {
      failure = errorText(e);
    }
    if (!failure || !still) co_return;
    _toast(*failure);
    // Nothing was staged: the text and the reply go back unless something new was begun.
    if (state().input.isEmpty() && state().staged.isEmpty() && !state().editing) {
      _setText(typed);
      // A reply picked during the wait wins over the old one.
      if (!state().replyTo) state().replyTo = reply;
      rebuild();
    }
    co_return;
  }

  // Each file is its own message, awaited before the next, and a failure does not stop the rest.
  // The text and the reply go with the first only: three files and "hi" send "hi", "" and "".
  for (qsizetype i = 0; i < files.size(); ++i) {
    SendArgs args;
    args.replyTo = i == 0 ? replyId : std::nullopt;
    args.filePath = files.at(i).path;
    args.viaRadio = radio;
    args.silent = options.silent;
    if (sending::probe().sent) sending::probe().sent(i == 0 ? text : QString(), args);
    std::optional<QString> failure;
    try {
      QCoro::Task<> sending = app.send(chatId, i == 0 ? text : QString(), args);
      co_await std::move(sending);
    } catch (const std::exception& e) {
      failure = errorText(e);
    }
    if (failure && still) _toast(*failure);
  }
}

QCoro::Task<> Composer::sendMenu() {
  const StillShown still(this);
  if (!_send || !_send->isVisible() || _send->width() <= 0) co_return;
  if (state().editing) co_return;
  detached(Haptics::play(Feel::press));
  const Chat* chat = _app.chatById(_chatId);
  const bool secret = chat && chat->secret;
  QList<MenuRow*> rows;
  rows.append(new SendMenuRow(MenuChoice::silent, QStringLiteral("mute"),
                              i18n::tr(QStringLiteral("Send without sound")), this));
  if (radioReady())
    rows.append(new SendMenuRow(MenuChoice::radio, QStringLiteral("radio"),
                                i18n::tr(QStringLiteral("Send by radio")), this));
  if (!secret)
    rows.append(new SendMenuRow(MenuChoice::later, QStringLiteral("clock"),
                                i18n::tr(QStringLiteral("Send later")), this));
  // The last pixel column of the button, so a width of 44 gives x = 43, raised by kMenuAbove.
  const QPoint at = _send->mapToGlobal(QPoint(_send->width() - 1, -sending::kMenuAbove));
  QCoro::Task<std::optional<QVariant>> menu = menu::popup(this, at, rows);
  const std::optional<QVariant> chosen = co_await std::move(menu);
  if (!still) co_return;
  // Focus returns to the field even when the menu was dismissed without a choice.
  _field->setFocus();
  if (!chosen) co_return;
  switch (MenuChoice(chosen->toInt())) {
    case MenuChoice::later: {
      QCoro::Task<> scheduling = scheduleCurrent();
      co_await std::move(scheduling);
      break;
    }
    case MenuChoice::radio: {
      // By radio for this send only: radioOn is not changed.
      QCoro::Task<> sending = send(SendOptions{true, false});
      co_await std::move(sending);
      break;
    }
    case MenuChoice::silent: {
      // Silent, yet still by radio if the switch is on, since send also asks viaRadio.
      QCoro::Task<> sending = send(SendOptions{false, true});
      co_await std::move(sending);
      break;
    }
  }
}

QCoro::Task<> Composer::scheduleCurrent() {
  const StillShown still(this);
  AppState& app = _app;
  const qint64 chatId = _chatId;
  const QString text = sending::prepareText(state().input.toPlainText(),
                                            app.pref<bool>(QString::fromLatin1(sending::kReplacePref), true));
  if (text.isEmpty() && state().staged.isEmpty()) co_return;
  QCoro::Task<std::optional<QDateTime>> picking = schedule_ui::pickSendTime(this);
  const std::optional<QDateTime> when = co_await std::move(picking);
  // A dismissed picker leaves the composer as it was.
  if (!when || !still) co_return;
  const std::optional<qint64> replyId =
      state().replyTo ? std::optional<qint64>(state().replyTo->id) : std::nullopt;
  const QList<StagedFile> files = state().staged;
  std::optional<QString> failure;
  try {
    // Unlike send, all files go in one call, together with the text and the reply.
    if (!files.isEmpty()) {
      QStringList paths;
      for (const StagedFile& f : files)
        paths.append(f.path);
      QCoro::Task<> scheduling = app.scheduleFiles(chatId, paths, *when, replyId, text);
      co_await std::move(scheduling);
    } else {
      QCoro::Task<> scheduling = app.scheduleText(chatId, text, *when, replyId);
      co_await std::move(scheduling);
    }
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  if (!still) co_return;
  if (failure) {
    _toast(*failure);
    co_return;
  }
  detached(Haptics::play(Feel::success));
  // Cleared only now, so after a failure the text, reply and files are still in place for another
  // try.
  state().replyTo.reset();
  state().staged.clear();
  _setText(QString());
  state().draftTimer->stop();
  rebuild();
  detached(bestEffort(QStringLiteral("draft"), app.saveDraft(chatId, QString())));
  _toast(i18n::tr(QStringLiteral("Scheduled")) + QStringLiteral(": ") + schedule_ui::whenText(*when));
}

// ---- stickers and GIFs

std::optional<qint64> Composer::_takeReplyId() {
  // The id is read before the reset, which drops the message it comes from.
  const std::optional<qint64> replyId =
      state().replyTo ? std::optional<qint64>(state().replyTo->id) : std::nullopt;
  state().replyTo.reset();
  rebuild();
  return replyId;
}

void Composer::sendSticker(StickerChoice choice) {
  const std::optional<qint64> replyId = _takeReplyId();
  if (!choice.fileId && !choice.asset) return;
  AppState* app = &_app;
  const qint64 chatId = _chatId;
  // The lambda holds copies and the app pointer, not the composer. A file id wins over an asset;
  // the check above makes sure one of them is set before it is dereferenced.
  detached(_sendQuick([app, chatId, choice, replyId] {
    return choice.fileId ? app->sendSticker(chatId, *choice.fileId, replyId)
                         : app->sendPackSticker(chatId, *choice.asset, replyId);
  }));
}

void Composer::sendGif(FileRef file) {
  const std::optional<qint64> replyId = _takeReplyId();
  AppState* app = &_app;
  const qint64 chatId = _chatId;
  detached(_sendQuick([app, chatId, file, replyId] { return app->sendGif(chatId, file, replyId); }));
}

// The function is taken by value, so its captures live in the coroutine's frame until the send
// ends.
QCoro::Task<> Composer::_sendQuick(std::function<QCoro::Task<>()> send) {
  const StillShown still(this);
  std::optional<QString> failure;
  try {
    QCoro::Task<> sending = send();
    co_await std::move(sending);
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  if (!still) co_return;
  if (failure) {
    _toast(*failure);
    co_return;
  }
  // Reached only after success, whereas send jumps down before its result is known.
  _view.jumpToBottom();
}

// ---- edits

void Composer::startEdit(const Message& message) {
  ChatViewState& s = state();
  s.editing = message;
  // An edit carries no reply, so a pending one is dropped. Staged files stay, and the edit branch
  // of send leaves them alone.
  s.replyTo.reset();
  _setText(message.text);
  s.draftTimer->stop();
  rebuild();
  _field->setFocus();
}

}  // namespace lk
