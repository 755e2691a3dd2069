#pragma once
// A simulated TALV radio on the fake Bluetooth central: four phone places
// and the pairing button, sealed sessions with counters, the status answer
// with its pack slots, acknowledgements, and an air shared by the radios of
// one pack, over which they seal and open packets with the pack keys. Heard
// packets reach the phone in 0x42 pieces; a neighbour that passes a message
// on is told to its sender with 0x44. Built from the protocol tables and the
// crypto wrapper alone, independently of the app's TALV code.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>
#include <utility>

#include "base/crypto.h"
#include "radio/fake_ble.h"

namespace lk::test {

class SimTalvRadio;

// The radios in reach of each other.
class SimTalvAir {
 public:
  QList<SimTalvRadio*> radios;
};

class SimTalvRadio : public QObject {
  Q_OBJECT
 public:
  static inline const QString kService = QStringLiteral("6e3a0001-e1a5-4f27-a9e6-3f7a2e640001");
  static inline const QString kCommand = QStringLiteral("6e3a0002-e1a5-4f27-a9e6-3f7a2e640001");
  static inline const QString kAnswer = QStringLiteral("6e3a0003-e1a5-4f27-a9e6-3f7a2e640001");
  static constexpr int kPlaces = 4;

  struct Command {
    quint32 counter = 0;
    QByteArray msg;
  };

  // A radio in the pack of the secret (none: in no pack).
  SimTalvRadio(FakeBle& ble, SimTalvAir& air, QString id, quint32 node, QByteArray packSecret = {});
  ~SimTalvRadio() override;

  FakePeripheral& peripheral() const;
  const QString& id() const { return _id; }
  // The pack id of a secret, as the radios compute it.
  static quint32 packIdOf(const QByteArray& secret);
  // The over-air packets of one message from this radio: plaintext sealed with the content key,
  // cut into parts of 218 bytes, each with its header, encrypted and MAC'd.
  QList<QByteArray> packets(const QByteArray& plaintext, quint32 number, quint32 sender = 0) const;

  // Sealed messages to the phone, with the next counter or a given one.
  void tell(const QByteArray& msg);
  void tellAt(quint32 counter, const QByteArray& msg);
  // A plain notification.
  void sayPlain(const QByteArray& bytes);
  // Passes an over-air packet on in 0x42 pieces of pieceSize bytes under a new key.
  void hear(const QByteArray& packet);
  // One 0x42 piece as it stands.
  void piece(quint32 key, int total, int offset, const QByteArray& bytes);

  quint32 node;
  QByteArray packSecret;
  // Slot number to pack id; slot 0 holds the own pack at first.
  QList<std::pair<int, quint32>> packSlots;
  quint32 statusValue = 0xC0FFEE01;
  bool buttonHeld = true;
  QList<QByteArray> phones;                 // public keys of the paired phones
  std::optional<QByteArray> pairAnswer;     // instead of the real answer to command 1
  std::optional<QByteArray> sessionAnswer;  // instead of the real answer to command 3
  bool wrongProof = false;
  bool answerStatus = true;
  std::optional<QByteArray> statusAnswer;  // instead of the real status message
  bool answerAcks = true;
  int ackResult = 0;
  qsizetype pieceSize = 100;
  bool passOn = true;  // neighbours that hear a message tell its sender

  // What the phone did.
  QList<QByteArray> plainWrites;
  QList<Command> commands;  // sealed commands, opened, in order
  QList<QByteArray> aired;  // contents aired for the pack
  bool sessionOpen = false;
  int sessions = 0;

 private:
  void _write(const QByteArray& value);
  void _plain(const QByteArray& value);
  void _command(const QByteArray& msg);
  void _air(const QByteArray& content);
  void _notify(const QByteArray& value);

  FakeBle& _ble;
  SimTalvAir& _sky;
  QString _id;
  crypto::Key32 _seed{};
  crypto::Key32 _public{};
  // The session being opened and the one in force.
  crypto::Key32 _pairKey{};
  QByteArray _phoneNonce;
  QByteArray _radioNonce;
  crypto::Key32 _sessionKey{};
  qint64 _lastIn = -1;
  quint32 _out = 0;
  quint32 _number = 0;
  quint32 _pieceKey = 0;
  QByteArray _pieces;
  int _piecesLength = 0;
};

}  // namespace lk::test
