#pragma once
// The one-line previews of the special message kinds (sticker, location,
// contact, checklist, poll) that notifications and lists show.

#include <QString>

#include <optional>

#include "core/models.h"

namespace lk::special {

// The preview of a special kind, or nothing for every other kind.
std::optional<QString> specialPreview(const Message& message);

}  // namespace lk::special
