#pragma once
// Translation lookup keyed by the English text.

#include <QString>

namespace lk::i18n {

// The text in the current language, or the English key itself.
QString tr(const QString& english);
// An error text made readable and translated.
QString trError(const QString& error);

}  // namespace lk::i18n
