#include "kit/i18n.h"

namespace lk::i18n {

// Stand-in until the language tables land: English only.
QString tr(const QString& english) {
  return english;
}
QString trError(const QString& error) {
  return error;
}

}  // namespace lk::i18n
