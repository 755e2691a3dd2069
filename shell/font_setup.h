#pragma once
// The fonts of the start: fontconfig's configuration, and then Qt's font
// database (the families and the fallbacks of the default font), are read
// on a thread of their own while Qt starts and the window is built, so the
// first text the app lays out finds them ready. Qt's font database takes
// its own lock: text laid out meanwhile waits for the part it needs.

#include <future>
#include <thread>

namespace lk::shell {

class FontSetup {
 public:
  // Starts reading fontconfig's configuration.
  FontSetup();
  // Ends the thread; when Qt never came up, after fontconfig alone.
  ~FontSetup();
  FontSetup(const FontSetup&) = delete;
  FontSetup& operator=(const FontSetup&) = delete;

  // The GUI application exists, and lives on until wait() has returned: Qt's
  // font database is read next.
  void qtReady();
  // Returns once fontconfig's configuration is loaded.
  void waitForConfig();
  // Returns once the thread has read everything.
  void wait();

 private:
  std::promise<bool> _qt;
  bool _told = false;
  std::promise<void> _configLoaded;
  std::shared_future<void> _config;
  std::jthread _thread;
};

// What the thread reads of Qt's font database (a GUI application must exist).
void readFontDatabase();

}  // namespace lk::shell
