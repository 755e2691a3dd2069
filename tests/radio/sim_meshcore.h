#pragma once
// A simulated MeshCore radio on the fake Bluetooth central: it answers the
// companion protocol's commands from its channel channels, node and name, with
// per-command scripts (another answer, a delay on the app clock, silence),
// queues channel datagrams for "next message" and announces them with push
// 0x83. Radios of one air hear each other's datagrams on channels of the same
// name and secret. Its messages are built and read here, not by the app.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include "radio/fake_ble.h"

namespace lk::test {

class SimMeshCoreAir;

class SimMeshCore : public QObject {
  Q_OBJECT
 public:
  static inline const QString kService = QStringLiteral("6e400001-b5a3-f393-e0a9-e50e24dcca9e");
  static inline const QString kRx = QStringLiteral("6e400002-b5a3-f393-e0a9-e50e24dcca9e");
  static inline const QString kTx = QStringLiteral("6e400003-b5a3-f393-e0a9-e50e24dcca9e");

  struct Slot {
    QString name;
    QByteArray secret = QByteArray(16, '\0');
  };
  // One scripted reaction to a command.
  struct Step {
    QByteArray answer;    // empty: the radio acts and answers itself; else this, not acted on
    qint64 delayMs = 0;   // on the app clock; 0 answers from the event loop
    bool silent = false;  // no answer at all
  };
  struct Entry {
    bool write = false;  // true: the app wrote it; false: the radio notified it
    QByteArray bytes;
  };

  SimMeshCore(FakeBle& ble, QString id, quint32 node, QByteArray name = "Node",
              SimMeshCoreAir* air = nullptr);
  ~SimMeshCore() override;

  // Scripts the next commands of a code, in order; later ones get the radio's own answer.
  void script(quint8 code, QList<Step> steps) { _scripts[code].append(steps); }
  // Queues a received datagram (answer 27) and announces it with push 0x83.
  void hear(quint8 slot, const QByteArray& data, quint16 type = 0xFFA7, bool announce = true);
  // Any notification, as the radio would send it.
  void push(const QByteArray& bytes);
  // The radio goes away.
  void drop();

  QList<QByteArray> writes() const;
  QList<QByteArray> writesOf(quint8 code) const;

  FakePeripheral& peripheral;
  QString id;
  quint32 node;
  QByteArray name;
  QList<Slot> channels;       // the device query reports their count
  bool oldFirmware = false;   // channel datagrams answered 1, 1
  QList<QByteArray> waiting;  // answers for "next message"
  QList<Entry> log;
  int overlaps = 0;  // commands written while another still had its answer coming

 private:
  void _command(const QByteArray& command);
  QByteArray _own(const QByteArray& command);
  void _say(const QByteArray& answer);

  FakeBle& _ble;
  SimMeshCoreAir* _air;
  QHash<quint8, QList<Step>> _scripts;
  int _coming = 0;
};

// Radios that hear each other.
class SimMeshCoreAir {
 public:
  QList<SimMeshCore*> radios;
  int aired = 0;
};

}  // namespace lk::test
