#pragma once
// Map tiles at "/tiles/{z}/{x}/{y}.png": 256 px PNGs of a plain land colour,
// a grid and the tile's address in drawn digits, so a drawn map shows which
// tile lies where. Nothing needs fonts: the dev server has no GUI application.

namespace lk::test {

class TestServer;

void installTileRoutes(TestServer& server);

}  // namespace lk::test
