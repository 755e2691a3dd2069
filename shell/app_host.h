#pragma once
// The window tree of the running app: the main window, its content, and the
// root view hosted there by App's entry.

namespace lk {
class AppState;
}

namespace lk::shell {

class MainWindow;

// Hosts App in the window's content, on state when given (tests sign it in
// themselves), else on the app's own state.
void hostApp(MainWindow& window, AppState* state = nullptr);

}  // namespace lk::shell
