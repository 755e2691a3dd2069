/*
 * Passes the window's content widget and state to the app's entry.
 */
#include "app_host.h"

#include "main_window.h"
#include "root/main.h"

namespace lk::shell {

void hostApp(MainWindow& window, AppState* state) {
  lk::appMain(window.content(), state);
}

}  // namespace lk::shell
