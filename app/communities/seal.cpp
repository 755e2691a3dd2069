/*
 * Holds seal keys in a hash beside a list of ids that keeps their order, and shares one such
 * registry across the process.
 */
#include "communities/seal.h"

namespace lk {

void SealKeys::set(const QString& id, const QByteArray& key) {
  // Only a new id joins the list, so a replaced key keeps its place and ordered() lists no id
  // twice.
  if (!_keys.contains(id)) _ids.append(id);
  _keys.insert(id, key);
}

std::optional<QByteArray> SealKeys::value(const QString& id) const {
  const auto it = _keys.constFind(id);
  if (it == _keys.constEnd()) return std::nullopt;
  return *it;
}

QList<QByteArray> SealKeys::ordered() const {
  QList<QByteArray> out;
  for (const QString& id : _ids)
    out.append(_keys.value(id));
  return out;
}

SealKeys& Seal::keys() {
  static SealKeys registry;
  return registry;
}

// Stand-in until sealing lands: nothing opens.
QString Seal::open(const QString& text) {
  return text;
}
bool Seal::isSealed(const QString& text) {
  return text.startsWith(QLatin1String("lkenc1:"));
}

}  // namespace lk
