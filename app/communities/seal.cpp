#include "communities/seal.h"

namespace lk {

// Stand-in until sealing lands: nothing opens.
QString Seal::open(const QString& text) {
  return text;
}
bool Seal::isSealed(const QString& text) {
  return text.startsWith(QLatin1String("lkenc1:"));
}

}  // namespace lk
