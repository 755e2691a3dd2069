#pragma once
// A simulated radio mesh on the app clock: SimRadio drivers broadcast each
// frame to the radios in reach after a set delay, with seeded loss.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QRandomGenerator>
#include <QSet>

#include <memory>

#include "radio/radio.h"

namespace lk::test {

class SimMesh;

class SimRadio : public CountingDriver {
 public:
  SimRadio(SimMesh& mesh, qint64 node);
  ~SimRadio() override;

  // Node and name show only once started.
  qint64 node() const override { return _started ? _node : 0; }
  QString name() const override { return _started ? QStringLiteral("Sim %1").arg(_node) : QString(); }
  QCoro::Task<> start(QString channel, QByteArray psk) override;
  QCoro::Task<bool> send(QByteArray frame) override;
  QCoro::Task<bool> ring(qint64 node) override;
  QCoro::Task<> close() override;

  // The link goes away on its own: onLost once, nothing sent after.
  void pullPlug();
  void hear(const QByteArray& frame, qint64 from);
  // Its node number, started or not.
  qint64 number() const { return _node; }

  QString channel;
  QByteArray psk;
  bool refuse = false;       // send answers false
  QList<QByteArray> frames;  // every frame it sent
  QList<qint64> rings;       // nodes it rang
  bool closed = false;

 private:
  SimMesh& _mesh;
  bool _started = false;
  bool _lost = false;
};

class SimMesh : public QObject {
 public:
  explicit SimMesh(qint64 delayMs = 40, double loss = 0.0, quint32 seed = 1);

  // A radio of this node, owned by the caller.
  std::unique_ptr<SimRadio> radio(qint64 node) { return std::make_unique<SimRadio>(*this, node); }
  // The most recent radio of this node, or null.
  SimRadio* find(qint64 node) const;
  // Cuts or restores reach between two nodes (both ways).
  void setReach(qint64 a, qint64 b, bool on);

  qint64 delayMs;
  double loss;
  QList<QByteArray> aired;  // every frame any radio sent

 private:
  friend class SimRadio;
  void _air(SimRadio& from, const QByteArray& frame);
  QList<SimRadio*> _radios;
  QSet<QPair<qint64, qint64>> _cut;
  QRandomGenerator _random;
};

}  // namespace lk::test
