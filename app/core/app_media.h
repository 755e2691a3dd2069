#pragma once
// The application state as the file source of the kit's picture views.

#include "kit/media_source.h"

namespace lk {

class AppState;

namespace app_media {

// The source that reads app's server client and file cache; made once per
// state and owned by it.
MediaSource* of(AppState& app);

}  // namespace app_media

}  // namespace lk
