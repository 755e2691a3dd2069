#pragma once
// Map tiles at "/tiles/{z}/{x}/{y}.png": 256 px PNGs of a plain land colour,
// a grid and the tile's address, so a drawn map shows which tile lies where.

namespace lk::test {

class TestServer;

void installTileRoutes(TestServer& server);

}  // namespace lk::test
