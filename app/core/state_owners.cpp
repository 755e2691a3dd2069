// AppState: what each controller reads of it (its Owner), and the controllers,
// each made on first use with its owner and AppState as its Qt parent.

#include "core/state.h"

#include <functional>

#include "base/audio_length.h"
#include "base/keychain.h"
#include "base/secrets.h"
#include "calls/calls.h"
#include "calls/group_calls.h"
#include "calls/group_webrtc.h"
#include "communities/flock.h"
#include "communities/secret.h"
#include "core/api.h"
#include "core/media_cache.h"
#include "core/msg_sound.h"
#include "core/notify.h"
#include "media/voice.h"
#include "media/voice_recorder.h"
#include "music/music.h"
#include "radio/radio.h"
#include "radio/radio_talv.h"

namespace lk {

namespace {

// Gives each controller a narrow view of the application state and builds the controllers on
// demand. The owner structs keep a reference to AppState and read it at the moment of each call,
// so a changed account, api or server shows up without the controllers being told. Controllers
// also reach one another through these owners, and a question to one may create another on the
// spot. The owners have to exist before an accessor runs, and the destructor deletes the
// controllers while the owners are still there.
QString accountKeyOf(const AppState& app) {
  return app.account ? app.account->key() : QString();
}

// The community's device keys and roster in the secret store of the app, so
// they live where the account tokens do: the keychain first, its private file
// when the keychain fails or the developer switch keeps secrets out of it.
class StoreKeychain : public Keychain {
 public:
  // Takes a function instead of a store, so each operation asks for the store held at that time.
  explicit StoreKeychain(std::function<std::shared_ptr<SecretStore>()> store) : _store(std::move(store)) {}
  QCoro::Task<std::optional<QString>> read(QString key) override {
    // The local shared pointer lives in the coroutine frame and keeps the store alive until the
    // read ends, even if the application lets go of its own pointer meanwhile.
    const std::shared_ptr<SecretStore> store = _store();
    co_return co_await store->secretRead(std::move(key));
  }
  QCoro::Task<> write(QString key, QString value) override {
    const std::shared_ptr<SecretStore> store = _store();
    co_await store->secretWrite(std::move(key), std::optional<QString>(std::move(value)));
  }
  QCoro::Task<> remove(QString key) override {
    const std::shared_ptr<SecretStore> store = _store();
    // The store has no separate removal call here: writing an empty optional under the key is what
    // removes it, while an empty string would still be a value.
    const std::optional<QString> none;
    co_await store->secretWrite(std::move(key), none);
  }

 private:
  std::function<std::shared_ptr<SecretStore>()> _store;
};

}  // namespace

// One owner object per controller, each reading this AppState.
struct AppState::Owners {
  struct Secret : SecretChats::Owner {
    explicit Secret(AppState& app) : app(app) {}
    // Points into the optional held by AppState, so it is valid only until the account is replaced
    // or cleared. Fetch it again after a co_await instead of keeping it.
    const Account* currentAccount() const override { return app.account ? &*app.account : nullptr; }
    std::shared_ptr<Api> currentApi() const override {
      // Without an account the calls fail like those of an unreachable server.
      return app.api ? app.api : std::make_shared<Api>(QString());
    }
    std::shared_ptr<SecretStore> secretStore() override { return app._secrets; }
    QCoro::Task<> refreshChats() override {
      try {
        co_await app.refreshChats();
      } catch (...) {
        // A background refresh; the next one tries again.
      }
    }
    QList<Chat> currentChats() const override { return app.chats; }
    AppState& app;
  };

  struct Sound : SoundHost {
    explicit Sound(AppState& app) : app(app) {}
    const Prefs& prefs() const override { return *app._prefs; }
    bool appActive() const override { return app.appActive(); }
    // A const method can still create the call controller here, because const does not reach
    // through the reference to AppState.
    bool callIdle() const override { return app.calls().quiet(); }
    bool voiceBusy() const override { return app.voice().playing() || app.voice().loading(); }
    bool recorderOpen() const override { return VoiceRecorderBar::openBars >= 1; }
    std::optional<User> me() const override { return app.me(); }
    // Searches the chat's loaded messages and returns a copy. A chat without loaded history yields
    // an empty list, and so no message.
    std::optional<Message> loadedMessage(qint64 chatId, qint64 messageId) const override {
      for (const Message& m : app.messages.value(chatId)) {
        if (m.id == messageId) return m;
      }
      return std::nullopt;
    }
    AppState& app;
  };

  struct Calls : CallController::Owner {
    explicit Calls(AppState& app) : app(app) {}
    std::shared_ptr<Api> api() const override { return app.api; }
    std::optional<User> me() const override { return app.me(); }
    Prefs& prefs() override { return app.preferences(); }
    // The override is synchronous while pausing is a coroutine, so the task is detached and the
    // caller does not wait for the pause to finish.
    void pauseVoice() override { detached(app.voice().pause()); }
    void notify(Changes what) override { app.notify(what); }
    rtc::Engine& engine() override { return call_engine::shared(); }
    // The counterpart of callPhase() in the group call owner: through this pair each call
    // controller can see whether the other kind of call is going on.
    bool inGroupCall() const override { return app.groupCalls().callId().has_value(); }
    AppState& app;
  };

  struct GroupCalls : GroupCallController::Owner {
    explicit GroupCalls(AppState& app) : app(app) {}
    std::shared_ptr<Api> api() const override { return app.api; }
    std::optional<User> me() const override { return app.me(); }
    Prefs& prefs() override { return app.preferences(); }
    CallPhase callPhase() const override { return app.calls().phase(); }
    void pauseVoice() override { detached(app.voice().pause()); }
    void notify(Changes what) override { app.notify(what); }
    std::shared_ptr<WebRtcGroupEngine> makeEngine() override {
      // Makes a new engine on each call. The owner is looked up through AppState at that time,
      // since _owners is not yet set while the owner structs are being constructed.
      return std::make_shared<WebRtcGroupEngine>(app._owners->engine);
    }
    AppState& app;
  };

  struct Engine : WebRtcGroupEngine::Owner {
    explicit Engine(AppState& app) : app(app) {}
    std::shared_ptr<Api> api() const override { return app.api; }
    Prefs& prefs() override { return app.preferences(); }
    std::shared_ptr<rtc::Engine> rtcEngine() override { return group_media::make(); }
    AppState& app;
  };

  struct Voice : VoicePlayback::Owner {
    explicit Voice(AppState& app) : app(app) {}
    QCoro::Task<QByteArray> fileBytes(FileRef file) override { return app.fileBytes(std::move(file)); }
    QCoro::Task<QString> videoFile(FileRef file, std::function<void(double)> progress) override {
      return app.videoFile(std::move(file), std::move(progress));
    }
    QString serverTag() const override {
      // Without an api there is no address to derive a tag from, and the tag is empty.
      return app.api ? MediaCache::serverTag(app.api->address()) : QString();
    }
    QString cacheFolder() const override { return MediaCache::folder(); }
    AppState& app;
  };

  struct Music : MusicStore::Owner {
    explicit Music(AppState& app) : app(app) {}
    std::shared_ptr<Api> api() const override { return app.api; }
    QString accountKey() const override { return accountKeyOf(app); }
    // Zero stands for no known user.
    qint64 myId() const override { return app.me() ? app.me()->id : 0; }
    QHash<qint64, TrackInfo>& libraryTags() override { return app.voice().libraryTags(); }
    TrackInfo infoOf(const Message& message) const override { return app.voice().infoOf(message); }
    QCoro::Task<qint64> audioLength(QString path) override { return audio_length::of(std::move(path)); }
    AppState& app;
  };

  struct Community : Flock::Owner {
    explicit Community(AppState& app) : app(app) {}
    QString accountKey() const override { return accountKeyOf(app); }
    std::shared_ptr<Api> api() const override { return app.api; }
    std::optional<User> me() const override { return app.me(); }
    bool online() const override { return app.link == Link::online; }
    // False while a standby server is in use: _useServer() sets guardianName on failover and
    // clears it on the return home.
    bool onHome() const override { return !app.guardianName; }
    Keychain& keychain() override { return keys; }
    Prefs& prefs() override { return app.preferences(); }
    bool radioUp() const override { return app.radio().up(); }
    qint64 radioNode() const override {
      const RadioDriver* driver = app.radio().driver();
      // The node number is given only while the radio is up and has a driver; otherwise the answer
      // is 0.
      return app.radio().up() && driver ? driver->node() : 0;
    }
    QCoro::Task<bool> radioSend(QByteArray frame) override { return app.radio().send(std::move(frame)); }
    QCoro::Task<bool> radioRing(qint64 node) override { return app.radio().ring(node); }
    void peerHeard() override { app.sounds().peer(); }
    const Chat* chat(qint64 chatId) const override { return app.chatById(chatId); }
    // Hands out the application's own list, so edits through the pointer change the loaded history
    // in place. Null means nothing is loaded for the chat; find() is used because operator[] would
    // add an empty entry. Don't hold the pointer across changes to the map.
    QList<Message>* history(qint64 chatId) override {
      const auto it = app.messages.find(chatId);
      return it == app.messages.end() ? nullptr : &*it;
    }
    void notify(Changes what) override { app.notify(what); }
    void arrived(Message message) override { app.flockArrived(std::move(message)); }
    void changed() override { app.flockChanged(); }
    AppState& app;
    // The function captures this struct's address, so the struct must stay where it was built,
    // inside Owners. It reads _secrets afresh each time it is called.
    StoreKeychain keys{[this] { return app._secrets; }};
  };

  struct Radio : FlockRadio::Owner {
    explicit Radio(AppState& app) : app(app) {}
    Prefs& prefs() override { return app.preferences(); }
    Flock& flock() override { return app.flock(); }
    void play(FlockRadio::Sound sound) override {
      switch (sound) {
        case FlockRadio::Sound::on:
          app.sounds().radioOn();
          break;
        case FlockRadio::Sound::off:
          app.sounds().radioOff();
          break;
        case FlockRadio::Sound::relayed:
          app.sounds().relayed();
          break;
      }
    }
    void notify(Changes what) override { app.notify(what); }
    void changed() override { app.flockChanged(); }
    AppState& app;
  };

  // Runs while AppState is itself still being constructed. That works because the owners only
  // store the reference here; none of them may read the application's members in its constructor.
  explicit Owners(AppState& app)
      : secret(app),
        sound(app),
        calls(app),
        groupCalls(app),
        engine(app),
        voice(app),
        music(app),
        community(app),
        radio(app) {}

  Secret secret;
  Sound sound;
  Calls calls;
  GroupCalls groupCalls;
  Engine engine;
  Voice voice;
  Music music;
  Community community;
  Radio radio;
};

AppState::AppState(QObject* parent)
    : AppState(std::make_unique<SecretStore>(), std::make_unique<Prefs>(), parent) {}

// Lets the caller supply the stores, and the other constructor delegates here with default ones.
// The secret store becomes shared at this point, so that running keychain operations can hold on
// to it.
AppState::AppState(std::unique_ptr<SecretStore> secrets, std::unique_ptr<Prefs> prefs, QObject* parent)
    : QObject(parent),
      _secrets(std::move(secrets)),
      _prefs(std::move(prefs)),
      _owners(std::make_unique<Owners>(*this)) {
  api::keepHeapSmall();
}

AppState::~AppState() {
  // Stops the reconnect timer and drops the socket subscription first, so no link report arrives
  // while the controllers are being deleted.
  _disconnect();
  // The controllers go first: they may still read the stores and owners below.
  qDeleteAll(findChildren<QObject*>(QString(), Qt::FindDirectChildrenOnly));
}

// --- Controllers, made on first use ------------------------------------

Flock& AppState::flock() {
  // The pointer is set only once the constructor has returned, so a controller must not call its
  // own accessor while being constructed, which would start a second construction. The same holds
  // for the accessors below. Flock and the radio refer to each other, which works because each
  // looks the other up when needed.
  if (!_flock) _flock = new Flock(_owners->community, this);
  return *_flock;
}

FlockRadio& AppState::radio() {
  if (!_radio) {
    // Assigned before the driver is installed, so a call to radio() during installation finds this
    // object instead of making another.
    _radio = new FlockRadio(_owners->radio, this);
    TalvRadio::install(*_radio, *this);
  }
  return *_radio;
}

CallController& AppState::calls() {
  if (!_calls) _calls = new CallController(_owners->calls, this);
  return *_calls;
}

VoicePlayback& AppState::voice() {
  if (!_voice) _voice = new VoicePlayback(_owners->voice, this);
  return *_voice;
}

MusicStore& AppState::music() {
  if (!_music) _music = new MusicStore(_owners->music, this);
  return *_music;
}

GroupCallController& AppState::groupCalls() {
  if (!_groupCalls) {
    _groupCalls = new GroupCallController(_owners->groupCalls, this);
  }
  return *_groupCalls;
}

MsgSound& AppState::sounds() {
  // The sound output is passed only when the object is made, so it has to be set before the first
  // call.
  if (!_sounds) _sounds = new MsgSound(_owners->sound, _soundOutput, this);
  return *_sounds;
}

Notifier& AppState::notifier() {
  // Takes AppState directly instead of going through an owner struct.
  if (!_notifier) _notifier = new Notifier(*this, this);
  return *_notifier;
}

SecretChats& AppState::secrets() {
  if (!_secretChats) _secretChats = new SecretChats(_owners->secret, this);
  return *_secretChats;
}

}  // namespace lk
