#pragma once

class QWidget;

namespace lk {

// App's entry: installs the process-wide handlers and hosts the root view in window.
int appMain(QWidget* window);

}  // namespace lk
