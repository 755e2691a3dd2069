/*
 * Offers the actions of one message in a popup menu, runs the chosen one and tells the result in a
 * toast. Plain functions pick the values from the message, its chat and the user; ChatView::menu
 * turns them into rows, waits for the popup and branches on the value that comes back. A value
 * must therefore be spelled the same in valuesFor, in the row table and in the branches. Reply,
 * edit and select only change the view's state, while other actions wait for the app. Code that
 * uses the view after a wait checks StillShown first.
 */
#include "conversation/message_menu.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTextCursor>
#include <QTextEdit>

#include <stdexcept>

#include "base/errors.h"
#include "base/haptics.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "base/saved_files.h"
#include "conversation/chat.h"
#include "conversation/reactions.h"
#include "conversation/selection.h"
#include "core/special.h"
#include "core/state.h"
#include "core/track_info.h"
#include "kit/menu.h"
#include "kit/still_shown.h"
#include "kit/widgets.h"
#include "music/music.h"

namespace lk {

namespace message_menu {

namespace {

bool isOneOf(const QString& kind, std::initializer_list<const char*> kinds) {
  for (const char* k : kinds) {
    if (kind == QLatin1String(k)) return true;
  }
  return false;
}

}  // namespace

// Checklists and polls get no copy row even when they carry text.
bool copyable(const Message& m) {
  return !m.text.isEmpty() && !isOneOf(m.kind, {"checklist", "poll"});
}

// The order of the values is the order of the rows. A null chat counts as neither secret nor
// saved. Example: the user's own plain text with id 5 in an ordinary chat gives reply, copy,
// forward, keep, edit, select, delete; with id 0 forward and keep drop out.
QStringList valuesFor(const Message& m, const Chat* chat, qint64 me, bool musicLoaded) {
  const bool mine = m.senderId == me;
  const bool secret = chat && chat->secret;
  const bool saved = chat && chat->isSaved();
  const std::optional<FileRef>& file = m.file;
  QStringList out{QStringLiteral("reply")};
  if (copyable(m)) out << QStringLiteral("copy");
  // A local copy has no id the server could forward from.
  if (!secret && m.id > 0) out << QStringLiteral("forward");
  // In the saved chat the message already is where this row would put it.
  if (!secret && !saved && m.id > 0) out << QStringLiteral("keep");
  if (mine && !m.text.isEmpty() && !m.fwdFrom && !special::isSpecial(m)) out << QStringLiteral("edit");
  if (file) out << QStringLiteral("save");
  // A sealed file gets no sticker, gif or music row, but keeps the save row above.
  if (file && (file->isImage() || file->isTgs()) && !file->sealed) out << QStringLiteral("sticker");
  if (file && file->isGif() && !file->sealed) out << QStringLiteral("gif");
  if (file && track_info::isAudioTrack(m) && musicLoaded && !file->sealed && !secret)
    out << QStringLiteral("music");
  out << QStringLiteral("select") << QStringLiteral("delete");
  return out;
}

// With a null chat only the user's own messages qualify.
bool forAll(const Message& m, const Chat* chat, qint64 me) {
  return m.senderId == me || (chat && chat->canAdmin());
}

}  // namespace message_menu

namespace {

// Runs a step whose result comes later: its notice shows only while the view does.
void later(ChatView* view, QCoro::Task<> step, QString success, std::optional<Feel> feel = std::nullopt) {
  // The values are passed as parameters, not captured: parameters are kept in the coroutine's
  // frame, while captures would die with the temporary lambda at the first suspension.
  detached([](QPointer<ChatView> view, QCoro::Task<> step, QString success,
              std::optional<Feel> feel) -> QCoro::Task<> {
    const StillShown still(view);
    QString failure;
    try {
      co_await std::move(step);
    } catch (...) {
      failure = errorText(std::current_exception());
    }
    // The step has already ended here, so leaving the view drops the notice, an error's included,
    // but not the work.
    if (!still) co_return;
    if (!failure.isEmpty()) {
      widgets::toast(view, failure);
      co_return;
    }
    // Detached, so that the toast does not wait for the haptics to end.
    if (feel) detached(Haptics::play(*feel));
    widgets::toast(view, success);
  }(view, std::move(step), std::move(success), feel));
}

// The menu's rows: the quick reactions, a divider, then one row per value.
QList<MenuRow*> menuRows(QWidget* context, const QStringList& values) {
  // The table is built once and holds the English texts; they are translated each time a menu is
  // made.
  static const QHash<QString, std::pair<const char*, const char*>> kRows = {
      {QStringLiteral("reply"), {"reply", "Reply"}},
      {QStringLiteral("copy"), {"copy", "Copy"}},
      {QStringLiteral("forward"), {"forward", "Forward"}},
      {QStringLiteral("keep"), {"bookmark_add", "To Saved Messages"}},
      {QStringLiteral("edit"), {"edit", "Edit"}},
      {QStringLiteral("save"), {"download", "Save as…"}},
      {QStringLiteral("sticker"), {"smiley", "Add to stickers"}},
      {QStringLiteral("gif"), {"gif", "Save GIF"}},
      {QStringLiteral("music"), {"library_add", "Add to my music"}},
      {QStringLiteral("select"), {"check_circle", "Select"}},
      {QStringLiteral("delete"), {"delete", "Delete"}},
  };
  QList<MenuRow*> rows;
  rows.append(new ReactionRow(context));
  rows.append(MenuRow::divider(message_menu::kDivider, context));
  for (const QString& value : values) {
    // A value missing from the table would give null pointers, hence a row without icon or text:
    // add new values here too.
    const auto& [icon, text] = kRows.value(value);
    widgets::MenuRowOptions options;
    options.danger = value == QLatin1String("delete");
    rows.append(widgets::menuRow(context, value, QString::fromLatin1(icon), i18n::tr(QString::fromUtf8(text)),
                                 options));
  }
  return rows;
}

// Takes the message by value, so the coroutine owns it however long the call runs; app is a
// reference and must outlive it.
QCoro::Task<> keepTrack(AppState& app, Message m) {
  co_await app.music().keep(std::move(m));
}

}  // namespace

QCoro::Task<> ChatView::menu(Message m, QPoint globalPos) {
  const StillShown still(this);
  // This pointer is used only before the first wait; what depends on the chat is worked out now
  // and kept by value.
  const Chat* chat = _app.chatById(_chatId);
  const qint64 me = _app.me() ? _app.me()->id : 0;
  const bool forAll = message_menu::forAll(m, chat, me);
  const QStringList values = message_menu::valuesFor(m, chat, me, _app.music().loaded());
  QList<MenuRow*> rows = menuRows(this, values);
  for (MenuRow* row : rows)
    row->hide();
  const PopupMenu::Options options{message_menu::kMinWidth, message_menu::kMaxWidth, message_menu::kOpen,
                                   message_menu::kClose};
  const std::optional<QVariant> choice = co_await menu::popup(this, globalPos, rows, options);
  // Without a choice nothing changes.
  if (!choice || !still) co_return;
  const QString value = choice->toString();
  // Reactions get the first look at the value; the branches below see only what they did not
  // handle.
  if (reactions::handleMenuResult(_app, this, m, value)) co_return;
  if (value == QLatin1String("reply")) {
    _s.replyTo = m;
    // Reply and edit exclude each other: setting one clears the other.
    _s.editing.reset();
    _rebuild();
    _focusComposer();
  } else if (value == QLatin1String("copy")) {
    QGuiApplication::clipboard()->setText(m.text);
    widgets::toast(this, i18n::tr(QStringLiteral("Copied")));
  } else if (value == QLatin1String("edit")) {
    // The composer takes the text; the edit is sent from there.
    _s.editing = m;
    _s.replyTo.reset();
    _s.input.setPlainText(m.text);
    // The caret goes behind the last character, counted in UTF-16 units: "Hello" gives 5.
    _s.caret = int(m.text.size());
    _rebuild();
    _focusComposer();
  } else if (value == QLatin1String("forward")) {
    co_await forward(m);
  } else if (value == QLatin1String("keep")) {
    QList<Message> one{m};
    later(this, _app.keepInSaved(std::move(one)), i18n::tr(QStringLiteral("Saved to Saved Messages")),
          Feel::success);
  } else if (value == QLatin1String("music")) {
    later(this, keepTrack(_app, m), i18n::tr(QStringLiteral("Added to your music")));
  } else if (value == QLatin1String("gif") && m.file) {
    // The file test in the condition guards this access, apart from the menu's own rule for
    // showing the row.
    later(this, _app.saveGif(m.file->id), i18n::tr(QStringLiteral("GIF saved")));
  } else if (value == QLatin1String("sticker") && m.file) {
    later(this, _app.addSticker(m.file->id), i18n::tr(QStringLiteral("Added to your stickers")));
  } else if (value == QLatin1String("save")) {
    co_await saveFile(m);
  } else if (value == QLatin1String("select")) {
    _s.picked.insert(m.id);
    syncPicks();
  } else if (value == QLatin1String("delete")) {
    QList<Message> one{m};
    // Passes on the right worked out before the popup opened.
    co_await deleteMessages(std::move(one), forAll);
  }
}

// Does nothing without a composer or a text field in it. Callers run it after _rebuild, so that it
// looks in the composer that is there by then.
void ChatView::_focusComposer() {
  if (!_s.composerKey) return;
  if (auto* edit = _s.composerKey->findChild<QTextEdit*>()) {
    edit->setFocus(Qt::OtherFocusReason);
    QTextCursor cursor = edit->textCursor();
    cursor.movePosition(QTextCursor::End);
    // textCursor() returns a copy, so the move takes effect only once it is set back.
    edit->setTextCursor(cursor);
  }
}

// Folder lookup, download and writing share one try, so a failure in any of them ends as the
// toast's text. A download that finishes after the view is left is still written; only the toast
// is dropped.
QCoro::Task<> ChatView::saveFile(Message m) {
  if (!m.file) co_return;
  const StillShown still(this);
  AppState& app = _app;
  QString done;
  QString failure;
  try {
    const QString folder = saved_files::folder(app.pref<QString>(saved_files::kPathPref, QString()));
    const QByteArray bytes = co_await app.fileBytes(*m.file);
    // Only a safe last component of the received name: nothing outside the folder.
    done = saved_files::writeNew(folder, m.file->safeName(), bytes);
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  if (!still) co_return;
  widgets::toast(
      this, failure.isEmpty() ? i18n::tr(QStringLiteral("Saved to")) + QLatin1Char(' ') + done : failure);
}

// Repeats the id rule of valuesFor, since a local copy cannot be forwarded. The view is checked
// twice: after the picker, where leaving cancels the forward, and after sending, where it only
// drops the toast.
QCoro::Task<> ChatView::forward(Message m) {
  if (m.id <= 0) co_return;
  const StillShown still(this);
  AppState& app = _app;
  const std::optional<Chat> target =
      co_await chat_picker::choose(this, app, i18n::tr(QStringLiteral("Forward to…")));
  if (!target || !still) co_return;
  QString failure;
  try {
    co_await app.forward(m, target->id);
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  if (!still) co_return;
  widgets::toast(this, failure.isEmpty() ? selection::forwardedText(*target) : failure);
}

}  // namespace lk
