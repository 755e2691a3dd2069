/*
 * Picks and plays the short sounds for chat messages and radio events, with a haptic on sending
 * and on failure. Each event method turns its event and the chosen style into a sound name and
 * hands it to `_play`, which drops it when the app should be quiet or another sound has just
 * played. Players are made on first use and kept by name. Making one copies the bundled WAV into a
 * cache folder, and the stale check runs before that, since an existing copy is used without
 * comparing it.
 */
#include "core/msg_sound.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include <stdexcept>

#include "base/clock.h"
#include "base/engines.h"
#include "base/haptics.h"
#include "base/platform.h"
#include "base/prefs.h"

namespace lk {

namespace {

constexpr char kCacheFolder[] = "lk-sounds";
constexpr auto kSoftStyle = "soft";

// The master switch: `_silent` reads it, so turning it off also mutes radio sounds and previews.
// The send and radio switches below only narrow it further.
const prefs::Key<bool> kSound{QStringLiteral("notify.sound"), true};
const prefs::Key<QString> kStyle{QStringLiteral("notify.style"), QStringLiteral("soft")};
const prefs::Key<bool> kSendSound{QStringLiteral("notify.sendSound"), true};
const prefs::Key<bool> kRadioSound{QStringLiteral("notify.radioSound"), true};

bool isLoginChar(QChar c) {
  return c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char('_') || c == QLatin1Char('-');
}

// Names "@" + login in text, ending where no login could go on.
bool namesLogin(const QString& text, const QString& login) {
  const QString needle = QLatin1Char('@') + login;
  // For login "ann" in "@anna @ann!", the hit at 0 is followed by "a" and rejected; the hit at 6
  // is followed by "!" and counts.
  for (qsizetype at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + 1)) {
    const qsizetype end = at + needle.size();
    if (end == text.size() || !isLoginChar(text.at(end))) return true;
  }
  return false;
}

// The cached copy of an asset, made when missing; files 0600 in a 0700 folder.
QString cachedCopy(const QString& name) {
  const QString dir = msg_sound::cacheDir();
  if (!QDir().mkpath(dir)) throw std::runtime_error("cannot make the sound cache folder");
  QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".wav");
  if (QFileInfo::exists(path)) return path;
  QFile asset(msg_sound::assetPath(name));
  if (!asset.open(QIODevice::ReadOnly)) throw std::runtime_error(("no sound asset " + name).toStdString());
  const QByteArray bytes = asset.readAll();
  // QSaveFile puts the file in place only on commit, so an interrupted write leaves no partial WAV
  // that the exists check above would accept. A failed write also makes commit fail.
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the sound cache");
  out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  out.write(bytes);
  if (!out.commit()) throw std::runtime_error("cannot write the sound cache");
  return path;
}

}  // namespace

// The variable must be set before Qt Multimedia chooses its backend, hence here and not at the
// first load. A value already in the environment wins.
QtSoundOutput::QtSoundOutput() {
  // The FFmpeg backend crashes on play here; GStreamer plays to nothing without a device.
  if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "gstreamer");
}

// The players live in liblk_media.so (core/msg_sound_qt.cpp), loaded on the first sound.
std::unique_ptr<SoundPlayer> QtSoundOutput::load(const QString& name, double volume) {
  const QString file = cachedCopy(name);
  // Looked up once per process; a null result is kept too, so every later load throws as well.
  static auto* make = engines::function<void(const QString*, double, std::unique_ptr<SoundPlayer>*)>(
      "lk_media_make_sound_player", engines::Module::media);
  if (!make) throw std::runtime_error("the sound player (liblk_media.so) is missing");
  std::unique_ptr<SoundPlayer> made;
  make(&file, volume, &made);
  return made;
}

// An output passed in is not owned and must outlive this object; without one, a QtSoundOutput is
// made and owned here.
MsgSound::MsgSound(SoundHost& host, SoundOutput* output, QObject* parent)
    : QObject(parent), _host(host), _output(output) {
  if (!_output) {
    _ownOutput = std::make_unique<QtSoundOutput>();
    _output = _ownOutput.get();
  }
  detached(msg_sound::freshSounds());
}

MsgSound::~MsgSound() = default;

// An unknown stored value falls back to soft, so names built from the style always have an asset.
// A new style needs an entry here and both a "msg_recv_" and a "msg_send_" sound.
QString MsgSound::style() const {
  const QString s = _host.prefs().pref(kStyle);
  for (const char* known : {"soft", "classic", "crystal", "minimal"}) {
    if (s == QLatin1String(known)) return s;
  }
  return QString::fromLatin1(kSoftStyle);
}

// A mention outranks the group sound. The soft style has no group sound of its own, so its groups
// use "msg_recv_soft".
void MsgSound::received(bool group, bool mention) {
  QString name;
  if (mention) {
    name = QStringLiteral("msg_mention");
  } else if (group && style() != QLatin1String(kSoftStyle)) {
    name = QStringLiteral("msg_group");
  } else {
    name = QStringLiteral("msg_recv_") + style();
  }
  detached(_play(name));
}

bool MsgSound::mentions(const Message& message) const {
  const std::optional<User> me = _host.me();
  if (!me || message.senderId == me->id) return false;
  const QString login = me->login.toLower();
  // Both sides are lower-cased, so case does not matter. An empty login is skipped because the
  // search would be for a bare "@".
  if (!login.isEmpty() && namesLogin(message.text.toLower(), login)) return true;
  // A reply to the user's own message counts as a mention, but only when the host has that message
  // loaded.
  if (message.replyTo) {
    const auto source = _host.loadedMessage(message.chatId, *message.replyTo);
    if (source && source->senderId == me->id) return true;
  }
  return false;
}

// The haptic does not depend on the send sound switch.
void MsgSound::sent() {
  detached(Haptics::play(Feel::sent));
  if (_host.prefs().pref(kSendSound)) detached(_play(QStringLiteral("msg_send_") + style()));
}

void MsgSound::failed() {
  detached(Haptics::play(Feel::error));
  detached(_play(style() == QLatin1String(kSoftStyle) ? QStringLiteral("msg_error_soft")
                                                      : QStringLiteral("msg_error")));
}

void MsgSound::radioOn() {
  _radio(QStringLiteral("mesh_on"));
}

void MsgSound::radioOff() {
  _radio(QStringLiteral("mesh_off"));
}

void MsgSound::relayed() {
  _radio(QStringLiteral("mesh_relay"));
}

void MsgSound::peer() {
  _radio(QStringLiteral("mesh_peer"), kPeerGapSeconds);
}

// The style is taken as given, not checked as in `style()`. Forcing skips the minimum gap but not
// the quiet conditions. The object may be destroyed during the pause, hence the guarded pointer.
QCoro::Task<> MsgSound::preview(QString previewStyle) {
  QPointer<MsgSound> self(this);
  co_await _play(QStringLiteral("msg_recv_") + previewStyle, true);
  co_await clock::sleep(kPreviewPause);
  if (!self) co_return;
  co_await _play(QStringLiteral("msg_send_") + previewStyle, true);
}

bool MsgSound::_silent() const {
  return !_host.prefs().pref(kSound) || !_host.appActive() || !_host.callIdle() || _host.voiceBusy() ||
         _host.recorderOpen();
}

QCoro::Task<> MsgSound::_play(QString name, bool force) {
  if (_silent()) co_return;
  const qint64 now = clock::now();
  // Forced sounds skip this test but still set the time below, so they can hold back an ordinary
  // sound that follows. A sound dropped as silent leaves the time untouched.
  if (!force && now - _lastSound < kGap.count()) co_return;
  _lastSound = now;
  // A desktop has no audio session to switch to ambient playback: sounds always mix.
  QPointer<MsgSound> self(this);
  try {
    auto it = _players.find(name);
    if (it == _players.end()) {
      co_await msg_sound::freshSounds();
      if (!self) co_return;
      // Searched again because the map may have changed during the wait, which could also leave
      // the old iterator invalid. If loading throws, nothing is stored and the next call tries
      // again.
      it = _players.find(name);
      if (it == _players.end()) it = _players.emplace(name, _output->load(name, kVolume)).first;
    } else {
      it->second->rewind();
    }
    it->second->play();
  } catch (const std::exception& e) {
    qWarning().noquote().nospace() << "message sound: " << e.what();
  }
}

void MsgSound::_radio(const QString& name, int gapSeconds) {
  if (!_host.prefs().pref(kRadioSound)) return;
  const qint64 now = clock::now();
  const auto it = _radioTimes.constFind(name);
  // Whole seconds are compared: with a gap of 5, 4999 ms gives 4 and is dropped, 5000 ms plays.
  // Each name has its own time, recorded even if `_play` then stays silent.
  if (it != _radioTimes.constEnd() && (now - *it) / 1000 < gapSeconds) return;
  _radioTimes.insert(name, now);
  detached(_play(name, true));
}

namespace msg_sound {

const QStringList& names() {
  static const QStringList n = {"msg_recv_soft", "msg_recv_classic", "msg_recv_crystal", "msg_recv_minimal",
                                "msg_send_soft", "msg_send_classic", "msg_send_crystal", "msg_send_minimal",
                                "msg_group",     "msg_mention",      "msg_error",        "msg_error_soft",
                                "mesh_on",       "mesh_off",         "mesh_relay",       "mesh_peer"};
  return n;
}

QString assetPath(const QString& name) {
  return QStringLiteral(":/assets/sounds/") + name + QStringLiteral(".wav");
}

QString cacheDir() {
  return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QLatin1Char('/') +
         QLatin1String(kCacheFolder);
}

// Keeps only copies whose bytes equal the bundled asset of the same name. Files without such an
// asset, or that cannot be read, are deleted; `cachedCopy` writes a needed one anew.
void dropStaleCopies(const QString& dir) {
  const QDir folder(dir);
  if (!folder.exists()) return;
  for (const QFileInfo& info : folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
    // Removes the link itself, not its target.
    if (info.isSymLink()) {
      QFile::remove(info.filePath());
      continue;
    }
    bool keep = false;
    QFile asset(QStringLiteral(":/assets/sounds/") + info.fileName());
    QFile copy(info.filePath());
    if (asset.open(QIODevice::ReadOnly) && copy.open(QIODevice::ReadOnly) && copy.size() == asset.size())
      keep = copy.readAll() == asset.readAll();
    copy.close();
    if (!keep) QFile::remove(info.filePath());
  }
}

QCoro::Task<> freshSounds() {
  static bool checked = false;
  if (checked) co_return;
  // Set before the work, so a check that throws is not repeated in this process.
  checked = true;
  try {
    dropStaleCopies(cacheDir());
  } catch (...) {
    // A failing check leaves the cache as it is.
  }
}

}  // namespace msg_sound

}  // namespace lk
