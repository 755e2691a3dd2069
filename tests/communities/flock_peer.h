/*
 * Gives tests a way past the private part of a Flock, through static functions that hold no state
 * of their own. What the getters return is a reference or pointer into the live engine, so a write
 * takes effect at once and goes round the engine's own methods.
 */
#pragma once
// Reads and sets what the community engine keeps to itself.

#include "communities/flock.h"

namespace lk {

// Reads and sets what the engine keeps to itself.
class FlockPeer {
 public:
  static QHash<QString, TagSender>& tags(Flock& f) { return f._tags; }
  static QHash<QString, HttpClient*>& pinned(Flock& f) { return f._pinned; }
  static HttpClient* client(Flock& f) { return f._client; }
  static std::optional<QString>& loadedFor(Flock& f) { return f._loadedFor; }
  static std::optional<crypto::X25519KeyPair>& encKeys(Flock& f) { return f._encKeys; }
  static std::optional<crypto::Ed25519KeyPair>& sigKeys(Flock& f) { return f._sigKeys; }
  static QHash<QString, qint64>& radioNums(Flock& f) { return f._radioNums; }
  static Timer* tickTimer(Flock& f) { return f._tickTimer; }
  // Write only: tests read the flag back through Flock::active().
  static void setActive(Flock& f, bool on) { f._active = on; }
  static QHash<QString, qint64>& heardAt(Flock& f) { return f._heardAt; }
  static qint64& lastHello(Flock& f) { return f._lastHello; }
  static Timer* helloTimer(Flock& f) { return f._helloTimer; }
  static QHash<QString, RadioReassembly>& parts(Flock& f) { return f._parts; }
  static QHash<QString, qint64>& localIds(Flock& f) { return f._localIds; }
};

}  // namespace lk
