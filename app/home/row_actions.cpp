/*
 * Decides what a chat row offers in its context menu and on its two swipe sides, carries out the
 * choice, and paints a preview card of the chat's latest messages. Menu and swipe builders only
 * attach a short action word to each entry; _chatDo turns that word into a flag change, a
 * confirmed removal, a person dialog or the preview. The work runs in coroutines on the chats
 * section, so after a wait the code checks that the section is still shown before it touches it. A
 * word renamed in a builder must be renamed in _chatDo too, because an unknown word does nothing
 * there.
 */
#include "home/row_actions.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStringBuilder>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

#include "accounts/join.h"
#include "base/errors.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "core/api.h"
#include "core/app_media.h"
#include "core/state.h"
#include "home/chats_section.h"
#include "home/home_search.h"
#include "kit/avatar.h"
#include "kit/dialogs.h"
#include "kit/still_shown.h"
#include "kit/theme.h"
#include "kit/wallpapers.h"
#include "kit/widgets.h"

namespace lk {

namespace row_actions {

// A chat marked unread by hand counts even with zero unread messages. The menu, the swipe and
// _swipeSides share this test so that they agree on offering read or unread.
bool countsUnread(const Chat& chat) {
  return chat.unread > 0 || chat.markedUnread;
}

// The first field of each entry is the word _chatDo compares against, and the order here is the
// order on screen. For a group that is neither muted, unread nor archived the words run pin, mute,
// unread, preview, archive, clear, leave, with dividers around archive.
QList<Entry> menuEntries(const Chat& chat) {
  const bool saved = chat.isSaved();
  const bool group = chat.type == QLatin1String("group");
  QList<Entry> out;
  out.append({QStringLiteral("pin"), QStringLiteral("pin"),
              i18n::tr(chat.pinned ? QStringLiteral("Unpin") : QStringLiteral("Pin"))});
  if (!saved) {
    if (chat.muted) {
      out.append({QStringLiteral("mute"), QStringLiteral("bell"), i18n::tr(QStringLiteral("Unmute"))});
    } else {
      // The ellipsis announces a second step: for a chat that is not muted, _chatDo answers this
      // word with the duration picker, whereas unmuting takes effect at once.
      out.append({QStringLiteral("mute"), QStringLiteral("bell_off"),
                  i18n::tr(QStringLiteral("Mute")) + QStringLiteral(" …")});
    }
  }
  if (countsUnread(chat)) {
    out.append(
        {QStringLiteral("read"), QStringLiteral("chat_read"), i18n::tr(QStringLiteral("Mark as read"))});
  } else {
    out.append({QStringLiteral("unread"), QStringLiteral("chat_unread"),
                i18n::tr(QStringLiteral("Mark as unread"))});
  }
  out.append({QStringLiteral("preview"), QStringLiteral("eye"), i18n::tr(QStringLiteral("Preview"))});
  // A divider carries no value, icon or label; the last field marks it and menuRows tests that
  // before anything else.
  out.append({{}, {}, {}, false, true});
  if (chat.archived) {
    out.append(
        {QStringLiteral("archive"), QStringLiteral("unarchive"), i18n::tr(QStringLiteral("Unarchive"))});
  } else {
    out.append({QStringLiteral("archive"), QStringLiteral("archive"), i18n::tr(QStringLiteral("Archive"))});
  }
  out.append({{}, {}, {}, false, true});
  out.append({QStringLiteral("clear"), QStringLiteral("broom"), i18n::tr(QStringLiteral("Clear history"))});
  // Report and block need a person to act on, so a chat without a peer, and Saved Messages, leave
  // them out.
  if (chat.peer && !saved) {
    out.append({QStringLiteral("report"), QStringLiteral("flag"), i18n::tr(QStringLiteral("Report"))});
    out.append(
        {QStringLiteral("block"), QStringLiteral("block"), i18n::tr(QStringLiteral("Block user")), true});
  }
  if (group) {
    out.append(
        {QStringLiteral("leave"), QStringLiteral("leave"), i18n::tr(QStringLiteral("Leave group")), true});
  } else {
    out.append(
        {QStringLiteral("delete"), QStringLiteral("bin"), i18n::tr(QStringLiteral("Delete chat")), true});
  }
  return out;
}

// Values here are numbers, not words: either the marker kToggleSound or the moment the mute ends,
// in the same unit as now. An entry for one hour therefore holds now + kHourMs, not the duration
// itself, and _chatDo passes it on unchanged as mutedUntil.
QList<Entry> muteEntries(const Chat& chat, qint64 now) {
  QList<Entry> out;
  if (chat.silent) {
    out.append({kToggleSound, QStringLiteral("speaker"), i18n::tr(QStringLiteral("Enable sound"))});
  } else {
    out.append({kToggleSound, QStringLiteral("mute"), i18n::tr(QStringLiteral("Disable sound"))});
  }
  out.append({{}, {}, {}, false, true});
  out.append({now + kHourMs, QStringLiteral("clock"), i18n::tr(QStringLiteral("For 1 hour"))});
  out.append({now + kEightHoursMs, QStringLiteral("clock"), i18n::tr(QStringLiteral("For 8 hours"))});
  out.append({now + kTwoDaysMs, QStringLiteral("calendar"), i18n::tr(QStringLiteral("For 2 days"))});
  out.append({kForever, QStringLiteral("bell_off"), i18n::tr(QStringLiteral("Forever"))});
  return out;
}

PopupMenu::Options menuOptions() {
  return {kMenuMinWidth, kMenuMaxWidth, kMenuIn, kMenuOut};
}

// The value given to each row is what the popup later hands back as the choice, a word for the
// chat menu and a number for the mute picker.
QList<MenuRow*> menuRows(QWidget* context, const QList<Entry>& entries) {
  QList<MenuRow*> rows;
  for (const Entry& e : entries) {
    if (e.divider) {
      rows.append(MenuRow::divider(kDivider, context));
    } else {
      rows.append(widgets::menuRow(context, e.value, e.icon, e.label, {false, e.danger}));
    }
  }
  return rows;
}

}  // namespace row_actions

using namespace row_actions;

namespace {

constexpr int kPad = 16;
constexpr int kBubblePadH = 12;
constexpr int kBubblePadV = 8;
constexpr int kBubbleGap = 6;
constexpr int kBubbleRadius = 16;
constexpr int kTextSize = 15;
constexpr int kTitleSize = 16;
// Pixels scrolled for one notch of the wheel.
constexpr int kWheelStep = 40;

QColor inkOf(const QWidget* w) {
  return QColor::fromRgba(ChatTheme::of(w).scheme.onSurface);
}

// The text a preview bubble shows.
QString bubbleText(const Message& m) {
  // A message without text shows a paper clip and the file name, or the clip alone when there is
  // no file either.
  if (!m.text.isEmpty()) return m.text;
  return QStringLiteral("📎 ") + (m.file ? m.file->name : QString());
}

// The card of the preview.
class PreviewCard : public QWidget {
 public:
  explicit PreviewCard(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), ChatPreview::kRadius, ChatPreview::kRadius);
    p.fillPath(path, ChatTheme::of(this).components.dialogBackground);
  }
  // The empty overrides leave the click accepted, so it stops at the card instead of passing on to
  // the modal layer behind it, as the default handlers would let it.
  void mousePressEvent(QMouseEvent*) override {}
  void mouseReleaseEvent(QMouseEvent*) override {}
};

// The messages over the wallpaper, newest at the bottom.
class PreviewWall : public QWidget {
 public:
  PreviewWall(qint64 me, QList<Message> oldestFirst, QWidget* parent)
      : QWidget(parent), _me(me), _messages(std::move(oldestFirst)) {
    setObjectName(QStringLiteral("previewWall"));
  }

 protected:
  // Lays out and paints in one pass, from the newest message upwards, so no positions are stored
  // between paints. The loop ends once a bubble's bottom edge would lie at or above the top of the
  // widget, which keeps older messages from being measured for nothing.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ChatColors& c = ChatTheme::chat(this);
    // The clip rectangle starts one radius above the widget, which puts its rounded upper corners
    // out of sight and leaves a straight upper edge under the title row.
    QPainterPath clip;
    // Round at the card's lower corners only.
    clip.addRoundedRect(QRectF(0, -ChatPreview::kRadius, width(), height() + ChatPreview::kRadius),
                        ChatPreview::kRadius, ChatPreview::kRadius);
    p.setClipPath(clip);
    WallpaperPainter{c.wallBase, c.wallInk, c.wallpaper}.paint(p, size());
    QFont f = font();
    f.setPixelSize(kTextSize);
    p.setFont(f);
    const QFontMetrics fm(f);
    const int maxText = ChatPreview::kBubbleMax - 2 * kBubblePadH;
    // With a height of 400 and no scroll the first bubble ends at 384. If its text is 18 high the
    // bubble is 34 high and spans 350 to 384, and the next one ends at 344, after the gap of 6.
    // Scrolling adds to this start, moving all bubbles down and bringing older ones in.
    double bottom = height() - kPad + _scroll;
    for (auto it = _messages.crbegin(); it != _messages.crend() && bottom > 0; ++it) {
      const QString text = bubbleText(*it);
      // The huge height leaves the text unbounded downwards, so only the width limit decides where
      // it wraps and the result gives the real height.
      const QRect box = fm.boundingRect(QRect(0, 0, maxText, 100000), Qt::TextWordWrap, text);
      const double w = box.width() + 2 * kBubblePadH;
      const double h = box.height() + 2 * kBubblePadV;
      const bool mine = it->senderId == _me;
      const double x = mine ? width() - kPad - w : kPad;
      const QRectF bubble(x, bottom - h, w, h);
      p.setPen(Qt::NoPen);
      p.setBrush(mine ? c.mine : c.theirs);
      p.drawRoundedRect(bubble, kBubbleRadius, kBubbleRadius);
      p.setPen(mine ? QColor(Qt::white) : c.onTheirs);
      p.drawText(bubble.adjusted(kBubblePadH, kBubblePadV, -kBubblePadH, -kBubblePadV),
                 Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text);
      bottom -= h + kBubbleGap;
    }
    // Where the next older bubble would end. A value above zero means that all messages were laid
    // out and space is left over them; wheelEvent relies on this.
    _top = bottom;
  }
  // A notch is 120 units, so one notch towards older messages gives a dy of 40. That direction
  // stops once the last paint found space above the oldest message; the other stops at a scroll of
  // 0, with the newest message at the bottom.
  void wheelEvent(QWheelEvent* e) override {
    const double dy = e->angleDelta().y() / 120.0 * kWheelStep;
    if (dy > 0 && _top > 0) return;
    _scroll = std::max(0.0, _scroll + dy);
    update();
  }

 private:
  qint64 _me;
  QList<Message> _messages;
  double _scroll = 0;
  mutable double _top = 0;
};

}  // namespace

// ---- ChatPreview

ChatPreview::ChatPreview(QWidget* context, AppState& app, Chat chat, QList<Message> messages,
                         std::function<void()> onOpen)
    : ModalLayer(context, ModalLayer::Options{}) {
  setObjectName(QStringLiteral("chatPreview"));
  auto* card = new PreviewCard(this);
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* top = new QWidget(card);
  top->setFixedHeight(kTopRow);
  auto* h = new QHBoxLayout(top);
  h->setContentsMargins(kPad, 0, kPad - 8, 0);
  h->setSpacing(12);
  h->addWidget(new Avatar(app_media::of(app), chat.title, home_search::colourId(chat),
                          home_search::pictureOf(app, chat), kAvatar, false, chat.isSaved()));
  auto* title = new QLabel(chat.isSaved() ? i18n::tr(QStringLiteral("Saved Messages")) : chat.title, top);
  title->setObjectName(QStringLiteral("previewTitle"));
  // Plain text keeps a title that contains markup from being rendered as rich text.
  title->setTextFormat(Qt::PlainText);
  QFont tf = title->font();
  tf.setPixelSize(kTitleSize);
  tf.setWeight(QFont::DemiBold);
  title->setFont(tf);
  QPalette tp = title->palette();
  tp.setColor(QPalette::WindowText, inkOf(context));
  title->setPalette(tp);
  h->addWidget(title, 1);
  // The preview closes before the callback runs, and an empty callback just closes it.
  auto* open = new TextLink(i18n::tr(QStringLiteral("Open")), [this, onOpen = std::move(onOpen)] {
    close();
    if (onOpen) onOpen();
  });
  open->setObjectName(QStringLiteral("previewOpen"));
  _open = open;
  h->addWidget(open);
  v->addWidget(top);
  // The messages arrive newest first, while the wall expects the oldest first and walks its list
  // backwards.
  std::reverse(messages.begin(), messages.end());
  for (const Message& m : std::as_const(messages))
    _texts.append(bubbleText(m));
  // The id decides which bubbles go to the right in the colour of own messages. Without a current
  // user 0 is compared with the sender ids instead. The texts above must be collected before this
  // point, since the list is moved into the wall.
  const std::optional<User> me = app.me();
  auto* wall = new PreviewWall(me ? me->id : 0, std::move(messages), card);
  v->addWidget(wall, 1);
  setPanel(card);
}

QStringList ChatPreview::bubbleTexts() const {
  return _texts;
}

// Keeps at least 16 pixels free on each side, so a layer 400 wide gives a card of at most 368.
// While the layer fades in the card rises into its centred place from 8 pixels below: at half
// progress the easing yields 0.875, leaving 1 pixel to go.
void ChatPreview::place() {
  if (!panel()) return;
  const int w = std::min(kWidth, width() - 32);
  const int h = std::min(kHeight, height() - 32);
  const double t = motion::easeOutCubic(progress());
  panel()->setGeometry((width() - w) / 2, (height() - h) / 2 + int((1 - t) * 8), w, h);
}

// ---- The row actions of the chats section

QList<SwipeAction> ChatsSection::_swipeStart(const Chat& chat) {
  const qint64 id = chat.id;
  // Keeps the id, not the chat, and looks the chat up when the action fires, so the toggle works
  // on the current state and a chat that has gone is ignored. The empty point is enough because
  // only the word "mute" uses a position.
  auto run = [this, id](const char* word) {
    return [this, id, action = QString::fromLatin1(word)] {
      if (const Chat* c = std::as_const(_app).chatById(id)) detached(_chatDo(*c, action, QPoint()));
    };
  };
  QList<SwipeAction> out;
  const QColor accent = ChatTheme::chat(this).accent;
  if (countsUnread(chat)) {
    out.append({QStringLiteral("chat_read"), i18n::tr(QStringLiteral("Mark read")), accent, run("read")});
  } else {
    out.append({QStringLiteral("chat_unread"), i18n::tr(QStringLiteral("Unread")), accent, run("unread")});
  }
  out.append({QStringLiteral("pin"), i18n::tr(chat.pinned ? QStringLiteral("Unpin") : QStringLiteral("Pin")),
              QColor::fromRgba(kPinColour), run("pin")});
  return out;
}

// A key that changes when the swipe lists of a chat would change. Each condition has its own bit:
// an unread, muted group gives 1 + 8 + 16 = 25, followed by the accent in hex and the language.
// The chat id is not included, so compare keys of the same chat only. A list that starts to read
// another field needs another bit here.
QString ChatsSection::_swipeSides(const Chat& chat) const {
  // What the two lists above read of the chat, the theme and the language.
  const int flags = int(countsUnread(chat)) | int(chat.pinned) << 1 | int(chat.isSaved()) << 2 |
                    int(chat.muted) << 3 | int(chat.type == QLatin1String("group")) << 4 |
                    int(chat.archived) << 5;
  // Built in one allocation: every row shown for a chat asks.
  return QString::number(flags) % QLatin1Char('/') % QString::number(ChatTheme::chat(this).accent.rgba(), 16) %
         QLatin1Char('/') % i18n::localeTag();
}

QList<SwipeAction> ChatsSection::_swipeEnd(const Chat& chat) {
  const qint64 id = chat.id;
  auto run = [this, id](const char* word) {
    return [this, id, action = QString::fromLatin1(word)] {
      if (const Chat* c = std::as_const(_app).chatById(id)) detached(_chatDo(*c, action, QPoint()));
    };
  };
  QList<SwipeAction> out;
  // Saved Messages cannot be muted, as in the menu. The word is "quiet" rather than "mute" so that
  // a swipe switches the sound in one step, without the duration picker that would need a
  // position.
  if (!chat.isSaved()) {
    if (chat.muted) {
      out.append({QStringLiteral("bell"), i18n::tr(QStringLiteral("Sound on")), QColor::fromRgba(kMuteColour),
                  run("quiet")});
    } else {
      out.append({QStringLiteral("bell_off"), i18n::tr(QStringLiteral("Mute")), QColor::fromRgba(kMuteColour),
                  run("quiet")});
    }
  }
  // Groups are left and other chats deleted; _chatDo asks for confirmation in both cases.
  if (chat.type == QLatin1String("group")) {
    out.append({QStringLiteral("leave"), i18n::tr(QStringLiteral("Leave")), QColor::fromRgba(kRemoveColour),
                run("leave")});
  } else {
    out.append({QStringLiteral("bin"), i18n::tr(QStringLiteral("Delete")), QColor::fromRgba(kRemoveColour),
                run("delete")});
  }
  if (chat.archived) {
    out.append({QStringLiteral("unarchive"), i18n::tr(QStringLiteral("From archive")),
                QColor::fromRgba(kArchiveColour), run("archive")});
  } else {
    out.append({QStringLiteral("archive"), i18n::tr(QStringLiteral("To archive")),
                QColor::fromRgba(kArchiveColour), run("archive")});
  }
  return out;
}

// The chat is taken by value because it must outlive the wait for the popup. The choice then acts
// on the very copy the labels were built from, so "Unpin" unpins even if the chat changed while
// the menu was open.
QCoro::Task<> ChatsSection::_chatMenu(Chat chat, QPoint globalPos) {
  const StillShown shown(this);
  const QList<Entry> entries = menuEntries(chat);
  QList<MenuRow*> rows = menuRows(this, entries);
  const std::optional<QVariant> choice =
      co_await menu::popup(this, globalPos, std::move(rows), menuOptions());
  // A menu closed without a choice ends here, as does one whose section went away in the meantime.
  if (!shown || !choice) co_return;
  co_await _chatDo(chat, choice->toString(), globalPos);
}

// Yields kToggleSound, the end time of the mute, or nothing when the picker is dismissed. The
// shift sets the picker off from the point where the chat menu opened.
QCoro::Task<std::optional<qint64>> ChatsSection::_pickMute(QPoint globalPos, Chat chat) {
  // The end times count from when the picker is built.
  const QList<Entry> entries = muteEntries(chat, clock::now());
  QList<MenuRow*> rows = menuRows(this, entries);
  const QPoint at = globalPos + QPoint(kPickerShift, kPickerShift);
  const std::optional<QVariant> choice = co_await menu::popup(this, at, std::move(rows), menuOptions());
  if (!choice) co_return std::nullopt;
  co_return choice->toLongLong();
}

// Cancel has index 0 and the action index 1, so the answer depends on this order. A dialog
// dismissed without a button gives no index, which counts as no.
QCoro::Task<bool> ChatsSection::_confirm(QString title, QString text, QString action) {
  QList<DialogAction> actions{DialogAction{i18n::tr(QStringLiteral("Cancel"))},
                              DialogAction{std::move(action), true, true}};
  const std::optional<int> chosen = co_await dialogs::show(this, std::move(title), std::move(text), actions);
  co_return chosen == 1;
}

QCoro::Task<> ChatsSection::_preview(Chat chat) {
  const StillShown shown(this);
  // A shared pointer of its own keeps the Api alive during the request, even if the app state lets
  // go of it meanwhile. With no Api the exception travels to the awaiting _chatDo, which shows it
  // as a toast.
  const std::shared_ptr<Api> api = _app.api;
  if (!api) throw ApiException(0, QStringLiteral("not signed in"));
  const QList<Message> messages = co_await api->messages(chat.id, kPreviewLimit);
  if (!shown) co_return;
  // The preview may stay open for a while, so opening looks the chat up again by id and does
  // nothing if it is gone.
  const qint64 id = chat.id;
  auto* dialog = new ChatPreview(this, _app, chat, messages, [this, id] {
    if (const Chat* c = std::as_const(_app).chatById(id)) _open(*c);
  });
  dialog->open();
}

// Branches that change a flag only fill in flags and set send, and one shared request follows at
// the end; the others await their own work. The chat and the word are copies because the caller's
// may be gone after the first wait.
QCoro::Task<> ChatsSection::_chatDo(Chat chat, QString action, QPoint globalPos) {
  const StillShown shown(this);
  AppState* app = &_app;
  QString failure;
  try {
    AppState::ChatFlags flags;
    bool send = false;
    if (action == QLatin1String("quiet")) {
      // A mute end of 0 lifts the mute; otherwise it is set without an end.
      flags.mutedUntil = chat.muted ? 0 : kForever;
      send = true;
    } else if (action == QLatin1String("pin")) {
      flags.pinned = !chat.pinned;
      send = true;
    } else if (action == QLatin1String("mute")) {
      if (chat.muted) {
        flags.mutedUntil = 0;
        send = true;
      } else {
        const std::optional<qint64> picked = co_await _pickMute(globalPos, chat);
        // Dismissing the picker leaves send false, so nothing is sent.
        if (picked && shown) {
          // The marker must be sorted out before the value is used as a time: it switches the
          // sound and leaves the mute end alone.
          if (*picked == kToggleSound) {
            flags.silent = !chat.silent;
          } else {
            flags.mutedUntil = *picked;
          }
          send = true;
        }
      }
    } else if (action == QLatin1String("read")) {
      co_await app->loadHistory(chat.id);
      co_await app->markRead(chat.id);
    } else if (action == QLatin1String("unread")) {
      flags.markedUnread = true;
      send = true;
    } else if (action == QLatin1String("archive")) {
      flags.archived = !chat.archived;
      send = true;
    } else if (action == QLatin1String("report") || action == QLatin1String("block")) {
      if (chat.peer) {
        // Prefers the app's entry for this person and falls back to the one stored in the chat.
        const User user = app->users.value(chat.peer->id, *chat.peer);
        if (action == QLatin1String("report")) {
          co_await join::reportUser(this, *app, user);
        } else {
          co_await join::blockUser(this, *app, user);
        }
      }
    } else if (action == QLatin1String("preview")) {
      co_await _preview(chat);
    } else if (action == QLatin1String("clear")) {
      const bool yes = co_await _confirm(
          i18n::tr(QStringLiteral("Clear history")),
          i18n::tr(QStringLiteral("Messages will disappear for you. Others in the chat keep them.")),
          i18n::tr(QStringLiteral("Clear")));
      // The section is checked as well as the answer, so nothing is removed once it has gone away
      // behind the dialog.
      if (yes && shown) co_await app->clearHistory(chat);
    } else if (action == QLatin1String("delete")) {
      const bool yes = co_await _confirm(i18n::tr(QStringLiteral("Delete chat")),
                                         i18n::tr(QStringLiteral("The chat and its history will be removed "
                                                                 "from your list.")),
                                         i18n::tr(QStringLiteral("Delete")));
      if (yes && shown) co_await app->deleteChat(chat);
    } else if (action == QLatin1String("leave")) {
      const bool yes = co_await _confirm(i18n::tr(QStringLiteral("Leave group")), chat.title,
                                         i18n::tr(QStringLiteral("Leave")));
      if (yes && shown) co_await app->leaveChat(chat);
    }
    if (send) co_await app->setChatFlags(chat, flags);
  } catch (const ApiException& e) {
    failure = e.toString();
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  // Errors from any branch, including the final flag request, end up here as one toast, which
  // needs the section as its parent and is dropped without it.
  if (!failure.isEmpty() && shown) widgets::toast(this, failure);
}

}  // namespace lk
