#pragma once
// The companion watch's channel "larkspur/watch". The app only answers on it;
// nothing in this shell calls it.

namespace lk {

class AppState;

class WatchLink {
 public:
  static inline constexpr char kChannel[] = "larkspur/watch";
  // Installs the channel's handler.
  static void attach(AppState& app);
};

}  // namespace lk
