/*
 * Routes arriving messages and call changes to the notification service or, while the app is
 * active, to the in-app sound and haptic. An incoming message goes through _onMessage, which makes
 * that choice; a call change goes through _onCall, which acts on the difference from the phase
 * seen last. Neither is connected until init has prepared the service and tried to install the
 * sound files. Both take the sound file and badge number from _details, and the badge is a cached
 * sum that _onUpdated corrects one chat at a time. init, askPermission and _onMessage check a
 * QPointer after awaiting, because the notifier may be destroyed meanwhile.
 */
#include "core/notify.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtDebug>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/haptics.h"
#include "base/host.h"
#include "base/i18n.h"
#include "base/platform.h"
#include "base/prefs.h"
#include "core/msg_sound.h"
#include "core/special.h"
#include "core/state.h"

namespace lk {

namespace {

constexpr auto kAssetDir = ":/assets/sounds/";
constexpr auto kNoAsk = "LK_DEV_NO_ASK";
constexpr auto kLogPrefix = "notification: ";
constexpr auto kAppName = "Larkspur";

QString str(const char* text) {
  return QString::fromLatin1(text);
}

// Copies one asset into dir unless an equal copy is there; false on any error.
bool installSound(const QString& dir, const QString& name) {
  QFile asset(str(kAssetDir) + name);
  if (!asset.open(QIODevice::ReadOnly)) return false;
  const QByteArray bytes = asset.readAll();
  const QString path = dir + QLatin1Char('/') + name;
  QFile existing(path);
  // The sizes are compared first, so a copy of another length is never read. A missing file fails
  // to open and falls through to the write.
  if (existing.size() == bytes.size() && existing.open(QIODevice::ReadOnly) && existing.readAll() == bytes) {
    return true;
  }
  existing.close();
  // QSaveFile writes to a temporary file and replaces the target at commit, so a failed write
  // leaves the earlier copy as it was.
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly)) return false;
  if (out.write(bytes) != bytes.size()) return false;
  return out.commit();
}

}  // namespace

namespace notify {

QString soundsDir() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/sounds");
}

QString preview(const Message& m) {
  using i18n::tr;
  const QString& kind = m.kind;
  if (kind == QLatin1String("voice")) return QStringLiteral("🎤 ") + tr(QStringLiteral("Voice message"));
  if (kind == QLatin1String("round")) return QStringLiteral("⏺ ") + tr(QStringLiteral("Video message"));
  if (kind == QLatin1String("video")) return QStringLiteral("🎬 ") + tr(QStringLiteral("Video"));
  if (kind == QLatin1String("photo")) return QStringLiteral("🖼 ") + tr(QStringLiteral("Photo"));
  if (kind == QLatin1String("file"))
    return QStringLiteral("📎 ") + (m.file ? m.file->name : tr(QStringLiteral("File")));
  if (kind == QLatin1String("call")) return QStringLiteral("📞 ") + tr(QStringLiteral("Missed call"));
  // A kind not matched above gets its special preview if it has one, else the plain message text.
  return special::specialPreview(m).value_or(m.text);
}

}  // namespace notify

// The service is picked once, here: a replacement installed later does not reach this notifier.
// Badge updates are connected here rather than in init, so badgeCount can be used before init has
// run.
Notifier::Notifier(AppState& app, QObject* parent)
    : QObject(parent), _app(app), _plugin(&notify_service::current()) {
  connect(&_app, &AppState::updated, this, &Notifier::_onUpdated);
}

void Notifier::_onUpdated(Changes what, qint64 chatId) {
  // An invalid count needs no upkeep, as the next badgeCount counts from scratch. Otherwise a
  // change of the whole list (chat id 0), of the accounts or a load drops the count, and a change
  // of one chat corrects just its share.
  if (!_badge.valid) return;
  if ((what & (Change::Loaded | Change::Accounts)) || ((what & Change::Chats) && chatId == 0)) {
    _badge.valid = false;
  } else if ((what & (Change::Chats | Change::ChatRow)) && chatId != 0) {
    _badgeChat(chatId);
  }
}

// With 5 unread messages a chat adds 5 when messages are counted and 1 when chats are. A chat
// merely marked unread adds 1 either way; a muted one, or a group while groups are left out, adds
// 0. The settings come from _badge, not from the preferences, so a share always fits the sum it
// goes into.
qint64 Notifier::_badgeShare(const Chat& chat) const {
  if (chat.muted) return 0;
  if (!_badge.groups && chat.type == QLatin1String("group")) return 0;
  if (chat.unread > 0 || chat.markedUnread) return _badge.messages && chat.unread >= 1 ? chat.unread : 1;
  return 0;
}

void Notifier::_badgeChat(qint64 chatId) const {
  // A different shape means the chat list is no longer the one that was counted, so a single
  // correction would not be enough.
  if (!_badge.valid || _app.chats.shape() != _badge.shape) {
    _badge.valid = false;
    return;
  }
  // take yields 0 for a chat that had no share. With a sum of 7 and an old share of 3, a new share
  // of 5 gives 7 - 3 + 5 = 9. A chat that is gone or counts 0 stays out of the hash.
  _badge.sum -= _badge.shares.take(chatId);
  const Chat* chat = std::as_const(_app).chatById(chatId);
  const qint64 share = chat ? _badgeShare(*chat) : 0;
  if (share == 0) return;
  _badge.shares.insert(chatId, share);
  _badge.sum += share;
}

QCoro::Task<> Notifier::init() {
  connect(_plugin, &NotificationService::tapped, this, &Notifier::_onTap);
  const QPointer<Notifier> self(this);
  bool ok = false;
  // A throwing initialize is logged and leaves _ready false, which keeps messages, calls, the test
  // and the permission request from reaching the service.
  try {
    ok = co_await _plugin->initialize();
  } catch (const std::exception& e) {
    qWarning().noquote() << str(kLogPrefix) + QString::fromUtf8(e.what());
  }
  if (!self) co_return;
  _ready = ok;

  // Comes before the connections below, so the first message or call shown can already name its
  // sound file.
  co_await _installSounds();

  // The message is passed by value into the coroutine, which can outlive the signal's reference to
  // it.
  connect(&_app, &AppState::incoming, this, [this](const Message& m) { detached(_onMessage(m)); });
  connect(&_app.calls(), &CallController::changed, this, &Notifier::_onCall);

  if (_app.account) detached(askPermission());
}

QString Notifier::_accountKey() const {
  return _app.account ? _app.account->key() : QString();
}

void Notifier::_onTap(const QString& payload) {
  bool ok = false;
  // Call and test notifications carry an empty payload, which does not parse, so tapping them
  // opens nothing.
  const qint64 chatId = payload.toLongLong(&ok, 10);
  if (!ok) return;
  // The payload holds the chat id alone: shown for another account, it names a chat of that one.
  const auto shown = _shownFor.constFind(chatId);
  // A chat id with no entry is let through; only a recorded account that differs from the current
  // one blocks the tap.
  if (shown != _shownFor.cend() && *shown != _accountKey()) return;
  _app.openChat(chatId);
}

QCoro::Task<> Notifier::_installSounds() {
  const QString dir = notify::soundsDir();
  if (!QDir().mkpath(dir)) co_return;
  for (const char* name : {kMessageSound, kCallSound}) {
    // One failed copy ends the installation with the flag unset. _details then leaves the sound
    // file empty, which means the system's default sound for messages and calls alike.
    if (!installSound(dir, str(name))) co_return;
  }
  _soundsInstalled = true;
}

QCoro::Task<> Notifier::askPermission() {
  if (!_ready || _asked) co_return;
  // Set before the first await, so a second call made while the first is waiting does not ask
  // again.
  _asked = true;
  const QPointer<Notifier> self(this);
  const auto env = co_await host::devEnvironment();
  if (!self || env.value(str(kNoAsk)) == QLatin1String("1")) co_return;
  // While the request is open the answer is unknown, and systemAllows returns nothing until it has
  // finished, whether it succeeded or threw.
  _permissionKnown = false;
  try {
    co_await _plugin->requestPermission();
  } catch (const std::exception&) {
    // A refused or failed request still counts as asked.
  }
  if (self) _permissionKnown = true;
}

QCoro::Task<std::optional<Notifier::Allowed>> Notifier::systemAllows() {
  if (!_ready || !_permissionKnown) co_return std::nullopt;
  try {
    co_return co_await _plugin->permissions();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// Clearing _asked lets askPermission through once more. When the request is skipped or the service
// gives no answer, the result is true.
QCoro::Task<bool> Notifier::askAgain() {
  _asked = false;
  co_await askPermission();
  const auto allowed = co_await systemAllows();
  co_return allowed ? allowed->on : true;
}

QCoro::Task<> Notifier::test() {
  if (!_ready) co_return;
  co_await _show(_testNotification());
}

LocalNotification Notifier::_testNotification() const {
  const Details d = _details(_app.pref(prefs::notifySound));
  return {kTestId,   str(kAppName), i18n::tr(QStringLiteral("Notifications are working")),
          QString(), d.sound,       d.soundFile,
          d.badge};
}

int Notifier::badgeCount() const {
  if (!_app.pref(prefs::badgeOn)) return 0;
  const bool groups = _app.pref(prefs::badgeGroups);
  const bool messages = _app.pref(prefs::badgeMessages);
  Badge& b = _badge;
  // The cached sum holds only for the same chat list shape and the same two settings; if any of
  // them differs, all chats are counted again.
  if (!b.valid || b.shape != _app.chats.shape() || b.groups != groups || b.messages != messages) {
    // The settings must be stored before the loop, because _badgeShare reads them from _badge.
    b = Badge{true, _app.chats.shape(), groups, messages, 0, {}};
    for (const Chat& chat : _app.chats) {
      const qint64 share = _badgeShare(chat);
      if (share == 0) continue;
      // Subtracting the share already stored keeps a chat listed twice from counting twice: with a
      // share of 3 it adds 3, then 3 - 3 = 0.
      b.sum += share - b.shares.value(chat.id);
      b.shares.insert(chat.id, share);
    }
  }
  return int(std::clamp<qint64>(b.sum, 0, std::numeric_limits<int>::max()));
}

Notifier::Details Notifier::_details(bool sound, bool call) const {
  Details d;
  d.sound = sound;
  if (_soundsInstalled)
    d.soundFile = notify::soundsDir() + QLatin1Char('/') + str(call ? kCallSound : kMessageSound);
  d.badge = badgeCount();
  return d;
}

QCoro::Task<> Notifier::_show(LocalNotification n) {
  try {
    co_await _plugin->show(std::move(n));
  } catch (const std::exception& e) {
    qWarning().noquote() << str(kLogPrefix) + QString::fromUtf8(e.what());
  }
}

// Muted and unknown chats end here with no sound, haptic or notification. A silent chat loses just
// the sound, while a silent message loses the haptic as well.
QCoro::Task<> Notifier::_onMessage(Message m) {
  if (!_ready || !_app.pref(prefs::notifyOn)) co_return;
  const Chat* found = std::as_const(_app).chatById(m.chatId);
  if (!found || found->muted) co_return;
  const Chat chat = *found;
  const bool group = chat.type == QLatin1String("group");
  const bool sound = _app.pref(prefs::notifySound) && !chat.silent && !m.silent;
  const bool haptic = _app.pref(prefs::notifyVibrate) && !m.silent;

  if (_app.appActive()) {
    const bool open = _app.openChatId == m.chatId;
    // With the app active, the open chat never gets a system notification, and its sound and
    // haptic depend on notifyInChat. Another chat gets one if notifyWhenActive is set, else the
    // in-app sound and haptic.
    if (open || !_app.pref(prefs::notifyWhenActive)) {
      if (open && !_app.pref(prefs::notifyInChat)) co_return;
      if (sound) {
        MsgSound& sounds = _app.sounds();
        sounds.received(group, group && sounds.mentions(m));
      }
      if (haptic) detached(Haptics::play(Feel::received));
      co_return;
    }
  }

  LocalNotification n = _messageNotification(m, chat, sound);
  // The id is saved before the notification is moved away, and the account key before the await,
  // during which the account may change.
  const qint64 id = n.id;
  const QString shownFor = _accountKey();
  const QPointer<Notifier> self(this);
  try {
    co_await _plugin->show(std::move(n));
  } catch (const std::exception& e) {
    qWarning().noquote() << str(kLogPrefix) + QString::fromUtf8(e.what());
    co_return;
  }
  if (!self) co_return;
  // It replaced any shown one with this id, whichever account that was for.
  _shownFor.insert(id, shownFor);
  if (_app.appActive() && haptic) detached(Haptics::play(Feel::notify));
}

bool Notifier::_lockShown() const {
  return _app.locked && !_app.pref(prefs::passcode).isEmpty();
}

// The chat id serves as the notification id, so a newer message of a chat replaces the one shown
// before it.
LocalNotification Notifier::_messageNotification(const Message& m, const Chat& chat, bool sound) const {
  // The message's chat changed just before it is told of it.
  _badgeChat(m.chatId);
  const Details d = _details(sound);
  const QString payload = QString::number(m.chatId);
  // Behind the lock and in secret chats nothing of the message or its sender shows.
  if (chat.secret || _app.secretChat(chat.id) || _lockShown()) {
    return {m.chatId,    str(kAppName), i18n::tr(QStringLiteral("New message")), payload, d.sound,
            d.soundFile, d.badge};
  }
  const bool group = chat.type == QLatin1String("group");
  const auto sender = _app.users.constFind(m.senderId);
  // An unknown sender leaves the name empty, which also leaves the title empty in a one-to-one
  // chat.
  const QString senderName = sender == _app.users.cend() ? QString() : sender->displayName;
  const QString title = group ? chat.title : senderName;
  QString body;
  if (!_app.pref(prefs::notifyPreview)) {
    body = i18n::tr(QStringLiteral("New message"));
  } else {
    body = notify::preview(m);
    // In a group the title is the chat's, so the sender goes into the body, as in "Ann: Hello".
    if (group) body = senderName + QStringLiteral(": ") + body;
  }
  return {m.chatId, title, body, payload, d.sound, d.soundFile, d.badge};
}

void Notifier::_onCall() {
  const CallController& calls = _app.calls();
  const CallPhase phase = calls.phase();
  // Shown only on the step into the incoming phase, so further changes while it rings do not show
  // it again. If the app was active at that step, leaving it later during the same ringing shows
  // nothing.
  if (phase == CallPhase::incoming && _lastPhase != CallPhase::incoming && _ready &&
      _app.pref(prefs::notifyCalls) && !_app.appActive()) {
    const QString title = _lockShown() ? str(kAppName) : calls.peer() ? calls.peer()->displayName : QString();
    const QString body =
        i18n::tr(calls.video() ? QStringLiteral("Incoming video call") : QStringLiteral("Incoming call"));
    const Details d = _details(_app.pref(prefs::notifySound), true);
    detached(_show({kCallId, title, body, QString(), d.sound, d.soundFile, d.badge}));
  }
  // Sent whenever ringing ends, even if no notification was shown for it; the service's cancel
  // does nothing then.
  if (phase != CallPhase::incoming && _lastPhase == CallPhase::incoming && _ready) detached(_cancelCall());
  // Must come last: both conditions above compare the new phase with the previous one.
  _lastPhase = phase;
}

QCoro::Task<> Notifier::_cancelCall() {
  try {
    co_await _plugin->cancel(kCallId);
  } catch (const std::exception&) {
    // The ringing is over either way.
  }
}

}  // namespace lk
