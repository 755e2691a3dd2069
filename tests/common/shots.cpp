#include "common/shots.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QWidget>

namespace lk::test {

void saveShot(QWidget* widget, const QString& dir, const QString& name) {
  ASSERT_TRUE(QDir().mkpath(dir));
  const QImage image = widget->grab().toImage();
  ASSERT_FALSE(image.isNull());
  ASSERT_TRUE(image.save(dir + "/" + name + ".png"));
}

}  // namespace lk::test
