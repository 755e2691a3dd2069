#pragma once
// Saving what a widget shows as a PNG for the screenshot tests.

#include <QString>

class QWidget;

namespace lk::test {

// Grabs what widget shows and saves it as dir/name.png, making dir first; a
// failed step fails the calling test.
void saveShot(QWidget* widget, const QString& dir, const QString& name);

}  // namespace lk::test
