/*
 * Carries frames between radios within the process: send hands a frame to the mesh, which sets one
 * timer for each receiver, and the timer ends in hear. Radios add themselves to the mesh and
 * remove themselves from it through a plain reference, so the mesh must outlive them.
 */
#include "common/sim_mesh.h"

#include <QPointer>

#include "base/clock.h"

namespace lk::test {

SimRadio::SimRadio(SimMesh& mesh, qint64 node) : _mesh(mesh) {
  _node = node;
  _mesh._radios.append(this);
}

SimRadio::~SimRadio() {
  _mesh._radios.removeAll(this);
}

QCoro::Task<> SimRadio::start(QString name, QByteArray key) {
  channel = std::move(name);
  psk = std::move(key);
  _started = true;
  co_return;
}

QCoro::Task<bool> SimRadio::send(QByteArray frame) {
  if (!_started || closed || _lost || refuse || frame.size() > 224 || frame.isEmpty()) co_return false;
  frames.append(frame);
  // A frame that starts with 0xB5 is recorded and aired like the others but left out of the sent
  // count.
  if (quint8(frame[0]) != 0xB5) ++_sent;
  _mesh._air(*this, frame);
  if (_onChanged) _onChanged();
  co_return true;
}

QCoro::Task<bool> SimRadio::ring(qint64 node) {
  if (!_started || closed || _lost) co_return false;
  rings.append(node);
  co_return true;
}

QCoro::Task<> SimRadio::close() {
  closed = true;
  _onData = {};
  _onLost = {};
  _onChanged = {};
  _onRelayed = {};
  co_return;
}

void SimRadio::pullPlug() {
  if (_lost) return;
  _lost = true;
  if (_onLost) {
    // Moved out before the call, so a handler that calls close() does not destroy the function it
    // is running in.
    const Fn lost = std::move(_onLost);
    _onLost = {};
    lost();
  }
}

void SimRadio::hear(const QByteArray& frame, qint64 from) {
  if (!_started || closed || _lost) return;
  ++_received;
  if (_onData) _onData(frame, from);
  if (_onChanged) _onChanged();
}

SimMesh::SimMesh(qint64 delay, double lossRate, quint32 seed)
    : delayMs(delay), loss(lossRate), _random(seed) {}

SimRadio* SimMesh::find(qint64 node) const {
  // Searched from the newest back, so a second radio made for a node hides the first while both
  // live.
  for (auto it = _radios.crbegin(); it != _radios.crend(); ++it) {
    if ((*it)->number() == node) return *it;
  }
  return nullptr;
}

void SimMesh::setReach(qint64 a, qint64 b, bool on) {
  if (on) {
    _cut.remove({a, b});
    _cut.remove({b, a});
  } else {
    _cut.insert({a, b});
    _cut.insert({b, a});
  }
}

void SimMesh::_air(SimRadio& from, const QByteArray& frame) {
  aired.append(frame);
  const qint64 node = from.number();
  for (SimRadio* r : std::as_const(_radios)) {
    if (r == &from || r->number() == node || _cut.contains({node, r->number()})) continue;
    if (loss > 0 && _random.generateDouble() < loss) continue;
    const qint64 target = r->number();
    // The timer keeps the node number and not the pointer: a radio destroyed during the delay is
    // not touched, and one made meanwhile for the same node gets the frame.
    Timer::singleShot(std::chrono::milliseconds(delayMs), this, [this, target, frame, node] {
      if (SimRadio* to = find(target)) to->hear(frame, node);
    });
  }
}

}  // namespace lk::test
