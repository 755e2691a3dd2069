#pragma once
// The built-in Russian table as written in the source: one literal list.

#include <span>

namespace lk::i18n {

// UTF-8 texts alternating English key and Russian value, in table order.
std::span<const char* const> ruTexts();

}  // namespace lk::i18n
