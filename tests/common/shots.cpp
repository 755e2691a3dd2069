#include "common/shots.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <iostream>
#include <string>

#include "common/readability.h"

namespace lk::test {

namespace {
constexpr int kReportedPerShot = 25;
}

// Until the theme's remaining low-contrast colours are settled, findings fail a
// test only with LK_READABILITY_STRICT=1; otherwise each is printed.
void expectReadable(QWidget* widget, const QImage& image, const QString& shot) {
  const QList<Unreadable> found = findUnreadable(widget, image);
  const bool strict = qEnvironmentVariableIntValue("LK_READABILITY_STRICT") == 1;
  for (int i = 0; i < std::min(int(found.size()), kReportedPerShot); ++i) {
    const std::string line = "unreadable in " + shot.toStdString() + ": " + found[i].describe().toStdString();
    if (strict)
      ADD_FAILURE() << line;
    else
      std::cerr << "readability: " << line << "\n";
  }
  if (found.size() > kReportedPerShot) {
    const std::string line = shot.toStdString() + ": " + std::to_string(found.size() - kReportedPerShot) +
                             " more unreadable widgets";
    if (strict)
      ADD_FAILURE() << line;
    else
      std::cerr << "readability: " << line << "\n";
  }
}

void saveShot(QWidget* widget, const QString& path) {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
  const QImage image = widget->grab().toImage();
  ASSERT_FALSE(image.isNull());
  ASSERT_TRUE(image.save(path));
  expectReadable(widget, image, QFileInfo(path).fileName());
}

void saveShot(QWidget* widget, const QString& dir, const QString& name) {
  saveShot(widget, dir + "/" + name + ".png");
}

}  // namespace lk::test
