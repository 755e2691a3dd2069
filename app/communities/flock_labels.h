#pragma once
// The fixed ASCII domain labels of the community and the security key. Every member device and the
// server use the same values; each kind of signature or key has its own, so
// one never stands for another.

#include <QByteArray>

namespace lk::flock_labels {

// Message signatures over label | body.
inline constexpr char kMessage[] = "larkspur-flock-msg-v1";
// Roster signatures over label | roster bytes.
inline constexpr char kRoster[] = "larkspur-flock-roster-v1";
// Device tags of radio hellos.
inline constexpr char kHello[] = "larkspur-flock-radio-hello-v1";
// HKDF salt of radio acknowledgement keys.
inline constexpr char kAck[] = "larkspur-flock-radio-ack-v1";

// The U2F application parameter of the app lock's security key is SHA-256 of
// this; a key enrolled under it signs for nothing else.
inline constexpr char kU2fApp[] = "larkspur-u2f-lock-v1";

static_assert(sizeof(kMessage) - 1 == 21);
static_assert(sizeof(kRoster) - 1 == 24);
static_assert(sizeof(kHello) - 1 == 29);
static_assert(sizeof(kAck) - 1 == 27);
static_assert(sizeof(kU2fApp) - 1 == 20);

inline QByteArray message() {
  return QByteArray::fromRawData(kMessage, sizeof(kMessage) - 1);
}
inline QByteArray roster() {
  return QByteArray::fromRawData(kRoster, sizeof(kRoster) - 1);
}

}  // namespace lk::flock_labels
