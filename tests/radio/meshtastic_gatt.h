#pragma once
// The Bluetooth face of a simulated Meshtastic node: a fake peripheral whose
// ToRadio writes go to the node and whose FromRadio reads give the node's
// messages one by one, with a FromNum notification for each.

#include <QList>
#include <memory>

#include "radio/fake_ble.h"
#include "radio/mesh_link.h"
#include "server/sim_meshtastic.h"

namespace lk::test {

inline FakePeripheral& meshtasticGatt(FakeBle& ble, SimMeshNode& node, const QString& id,
                                      const QString& name = QStringLiteral("Meshtastic")) {
  auto queue = std::make_shared<QList<QByteArray>>();
  FakePeripheral p;
  p.id = id;
  p.name = name;
  p.services = {meshtastic::kService};
  p.onWrite = [&node](const QString& uuid, const QByteArray& value, bool) {
    if (uuid == meshtastic::kToRadio) node.toRadio(value);
  };
  p.onRead = [queue](const QString& uuid) {
    if (uuid != meshtastic::kFromRadio || queue->isEmpty()) return QByteArray();
    return queue->takeFirst();
  };
  QObject::connect(&node, &SimMeshNode::fromRadio, &ble, [&ble, queue, id](const QByteArray& m) {
    queue->append(m);
    ble.notify(id, meshtastic::kFromNum);
  });
  QObject::connect(&node, &SimMeshNode::dropped, &ble, [&ble, id] { ble.drop(id); });
  return ble.add(std::move(p));
}

}  // namespace lk::test
