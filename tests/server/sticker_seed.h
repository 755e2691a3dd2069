#pragma once
// Demo stickers for the dev server: labelled sets with placements, favourites,
// the user's own stickers and saved GIFs, with their pictures as server files.

#include <memory>

#include "server/sticker_routes.h"

namespace lk::test {

class TestServer;

namespace seed {

// Installs the sticker and file routes and fills them.
std::shared_ptr<StickerData> stickers(TestServer& server);

}  // namespace seed

}  // namespace lk::test
