#pragma once
// Sealed texts ("lkenc1:") and files.

#include <QString>

namespace lk {

class Seal {
 public:
  // The opened text, or the input unchanged when it is not sealed or no key opens it.
  static QString open(const QString& text);
  static bool isSealed(const QString& text);
};

}  // namespace lk
