// The small frame conversion of the round bubble against QVideoFrame::toImage:
// frames of MP4s made here and of the test camera's recording, decoded by
// GStreamer into each pixel format it converts, at their own and at odd sizes,
// and the frames the real player hands out.

#include <gtest/gtest.h>

#include <QPainter>
#include <QTemporaryDir>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <algorithm>
#include <cstring>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "common/fake_video_player.h"
#include "common/test_camera.h"
#include "common/test_support.h"
#include "common/video_files.h"
#include "media/video_bubble.h"
#include "media/video_frame.h"
#include "media/video_player.h"

namespace lk::test {
namespace {

using Format = QVideoFrameFormat::PixelFormat;
using namespace std::chrono_literals;

// The first frame of the video at path, decoded and converted by GStreamer into
// gstFormat at size, copied plane by plane into a QVideoFrame of format.
QVideoFrame decoded(const QString& path, const char* gstFormat, Format format, QSize size) {
  const QString launch = QStringLiteral(
                             "filesrc location=\"%1\" ! decodebin ! videoconvert ! videoscale ! "
                             "video/x-raw,format=%2,width=%3,height=%4 ! appsink name=sink sync=false")
                             .arg(path, QLatin1String(gstFormat))
                             .arg(size.width())
                             .arg(size.height());
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.toUtf8().constData(), &error);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    if (pipeline) gst_object_unref(pipeline);
    return {};
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  QVideoFrame frame;
  if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
    GstVideoInfo info;
    GstVideoFrame v;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        gst_video_frame_map(&v, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) {
      frame = QVideoFrame(QVideoFrameFormat(size, format));
      if (frame.map(QVideoFrame::WriteOnly)) {
        const int planes = std::min<int>(frame.planeCount(), GST_VIDEO_FRAME_N_PLANES(&v));
        for (int i = 0; i < planes; ++i) {
          const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&v, i);
          const gsize end = i + 1 < int(GST_VIDEO_INFO_N_PLANES(&info))
                                ? GST_VIDEO_INFO_PLANE_OFFSET(&info, i + 1)
                                : GST_VIDEO_INFO_SIZE(&info);
          const int gstRows = int((end - GST_VIDEO_INFO_PLANE_OFFSET(&info, i)) / gsize(stride));
          const int rows = std::min(gstRows, frame.mappedBytes(i) / frame.bytesPerLine(i));
          const int bytes = std::min(stride, frame.bytesPerLine(i));
          const auto* from = static_cast<const uchar*>(GST_VIDEO_FRAME_PLANE_DATA(&v, i));
          for (int r = 0; r < rows; ++r)
            std::memcpy(frame.bits(i) + r * frame.bytesPerLine(i), from + r * stride, size_t(bytes));
        }
        frame.unmap();
      }
      gst_video_frame_unmap(&v);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return frame;
}

// How far two images of one size are apart, channel by channel, inside area.
struct Gap {
  int worst = 0;
  QPoint at;
  double share = 0;  // of the pixels more than the tolerance apart
};

Gap gapOf(const QImage& a, const QImage& b, int tolerance, QRect area = {}) {
  Gap g;
  if (area.isNull()) area = a.rect();
  const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  int off = 0;
  for (int r = area.top(); r <= area.bottom(); ++r) {
    const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(r));
    const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(r));
    for (int c = area.left(); c <= area.right(); ++c) {
      const int d = std::max({std::abs(qRed(p[c]) - qRed(q[c])), std::abs(qGreen(p[c]) - qGreen(q[c])),
                              std::abs(qBlue(p[c]) - qBlue(q[c])), std::abs(qAlpha(p[c]) - qAlpha(q[c]))});
      if (d > tolerance) ++off;
      if (d > g.worst) {
        g.worst = d;
        g.at = {c, r};
      }
    }
  }
  g.share = double(off) / (double(area.width()) * area.height());
  return g;
}

// The whole frame at its own size.
QImage converted(const QVideoFrame& frame) {
  QImage out;
  EXPECT_TRUE(video_frame::sample(frame, QRectF(QPointF(), QSizeF(frame.size())), frame.size(), out));
  return out;
}

// toImage scaled as an unsmoothed drawImage does: the reference of a scaled sample.
QImage drawnSmall(const QImage& image, const QRectF& source, QSize size) {
  QImage out(size, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.drawImage(QRectF(QPointF(), QSizeF(size)), image, source);
  return out;
}

// What toImage makes of the frame. Qt 6.4's conversion writes past its image
// for frames of an odd width or height, so those go through a copy, plane by
// plane, into a frame of even width and height.
QImage reference(const QVideoFrame& frame) {
  if (!((frame.width() | frame.height()) & 1)) return frame.toImage();
  QVideoFrame from = frame;
  const QSize even((frame.width() + 1) & ~1, (frame.height() + 1) & ~1);
  QVideoFrame to(QVideoFrameFormat(even, frame.pixelFormat()));
  if (!from.map(QVideoFrame::ReadOnly)) return {};
  if (to.map(QVideoFrame::WriteOnly)) {
    for (int i = 0; i < std::min(from.planeCount(), to.planeCount()); ++i) {
      std::memset(to.bits(i), 0, size_t(to.mappedBytes(i)));
      const int rows =
          std::min(from.mappedBytes(i) / from.bytesPerLine(i), to.mappedBytes(i) / to.bytesPerLine(i));
      for (int r = 0; r < rows; ++r)
        std::memcpy(to.bits(i) + r * to.bytesPerLine(i), from.bits(i) + r * from.bytesPerLine(i),
                    size_t(std::min(from.bytesPerLine(i), to.bytesPerLine(i))));
    }
    to.unmap();
  }
  from.unmap();
  return to.toImage().copy(QRect(QPoint(), frame.size()));
}

// The pixel sizes of the round bubble's disc at scale 1 and 2, and one larger than the frames.
const QSize kDiscs[] = {QSize(212, 212), QSize(424, 424), QSize(333, 205)};

// Checks one frame against its toImage: the same colours at the frame's own size
// (of an odd frame, where it holds every sample of a pixel), and scaled into
// each disc size the same samples as a drawImage of toImage.
void expectLikeToImage(const QVideoFrame& frame) {
  ASSERT_TRUE(frame.isValid());
  ASSERT_TRUE(video_frame::handles(frame)) << frame.pixelFormat();
  const QImage image = reference(frame);
  ASSERT_EQ(image.size(), frame.size());
  const QImage whole = converted(frame);
  ASSERT_EQ(whole.size(), frame.size());
  const Gap same = gapOf(whole, image, 2, QRect(0, 0, frame.width() & ~1, frame.height() & ~1));
  EXPECT_LE(same.worst, 2) << "at " << same.at.x() << "," << same.at.y();
  if ((frame.width() | frame.height()) & 1) return;
  for (const QSize disc : kDiscs) {
    const QRectF source = video_frame::coverSource(frame.size(), disc);
    QImage small;
    ASSERT_TRUE(video_frame::sample(frame, source, disc, small));
    const Gap g = gapOf(small, drawnSmall(image, source, disc), 2);
    EXPECT_LE(g.worst, 2) << disc.width() << "x" << disc.height() << " at " << g.at.x() << "," << g.at.y();
  }
}

// The test pattern's bars: the upper two thirds hold seven, white first; the
// second is yellow, the last blue. Mirrored, upside down or with rows drifting
// sideways, others stand there.
void expectBars(const QImage& image) {
  for (const int y : {image.height() / 8, image.height() / 4, image.height() / 2}) {
    SCOPED_TRACE(y);
    const QColor yellow = image.pixelColor(int(image.width() * 1.5 / 7), y);
    const QColor blue = image.pixelColor(int(image.width() * 6.5 / 7), y);
    EXPECT_GT(yellow.red(), 150);
    EXPECT_GT(yellow.green(), 150);
    EXPECT_LT(yellow.blue(), 60);
    EXPECT_LT(blue.red(), 60);
    EXPECT_LT(blue.green(), 60);
    EXPECT_GT(blue.blue(), 150);
  }
}

struct Kind {
  const char* gst;
  Format qt;
};

const Kind kKinds[] = {
    {"NV12", Format::Format_NV12},     {"NV21", Format::Format_NV21},     {"I420", Format::Format_YUV420P},
    {"YV12", Format::Format_YV12},     {"AYUV", Format::Format_AYUV},     {"YUY2", Format::Format_YUYV},
    {"UYVY", Format::Format_UYVY},     {"xRGB", Format::Format_XRGB8888}, {"BGRx", Format::Format_BGRX8888},
    {"RGBx", Format::Format_RGBX8888}, {"xBGR", Format::Format_XBGR8888}, {"ARGB", Format::Format_ARGB8888},
    {"BGRA", Format::Format_BGRA8888}, {"RGBA", Format::Format_RGBA8888}, {"ABGR", Format::Format_ABGR8888},
};

class VideoFrameTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  QTemporaryDir dir;
};

// The test pattern's bars, in every format, at the video's size and odd ones:
// the conversion matches toImage, and the bars stand where they belong.
TEST_F(VideoFrameTest, EveryFormatMatchesToImageAndKeepsTheBarsInPlace) {
  const QString path = dir.filePath("bars.mp4");
  ASSERT_TRUE(makeVideo(path, {.width = 320, .height = 240, .frames = 3, .audio = false}));
  for (const Kind& k : kKinds) {
    for (const QSize size : {QSize(320, 240), QSize(161, 91), QSize(97, 130)}) {
      SCOPED_TRACE(testing::Message() << k.gst << " " << size.width() << "x" << size.height());
      const QVideoFrame frame = decoded(path, k.gst, k.qt, size);
      ASSERT_NO_FATAL_FAILURE(expectLikeToImage(frame));
      expectBars(converted(frame));
    }
  }
}

// The moving ball of the test camera's recording, in the YUV layouts.
TEST_F(VideoFrameTest, TheTestCamerasRecordingMatchesToImage) {
  if (!testCameraWorks()) GTEST_SKIP() << "no GStreamer encoders for the test camera";
  TestCameraService camera;
  std::unique_ptr<CameraController> c = camera.create(camera.list.first(), CameraPreset::medium, true);
  run(c->initialize());
  const QString path = dir.filePath("camera.mp4");
  run(c->startVideoRecording(path));
  processEvents(800ms);
  ASSERT_EQ(run(c->stopVideoRecording()), path);
  run(c->release());
  for (const char* gst : {"NV12", "I420", "YUY2", "UYVY"}) {
    const Kind* k = std::find_if(std::begin(kKinds), std::end(kKinds),
                                 [&](const Kind& x) { return qstrcmp(x.gst, gst) == 0; });
    for (const QSize size : {camera.frameSize, QSize(241, 179)}) {
      SCOPED_TRACE(testing::Message() << gst << " " << size.width() << "x" << size.height());
      ASSERT_NO_FATAL_FAILURE(expectLikeToImage(decoded(path, k->gst, k->qt, size)));
    }
  }
}

// The frames of the real player, as the round bubble gets them, also of a
// video of odd width and height.
TEST_F(VideoFrameTest, TheRealPlayersFramesMatchToImage) {
  for (const QSize size : {QSize(320, 180), QSize(161, 91)}) {
    SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
    const QString path = dir.filePath(QStringLiteral("played-%1.mp4").arg(size.width()));
    ASSERT_TRUE(makeVideo(path, {.width = size.width(), .height = size.height(), .frames = 15}));
    std::unique_ptr<VideoPlayer> player = video_player::make();
    run(player->open(QUrl::fromLocalFile(path), 15s));
    const QVideoFrame frame = realFrame(*player);
    ASSERT_EQ(frame.size(), size);
    SCOPED_TRACE(testing::Message() << frame.pixelFormat());
    expectLikeToImage(frame);
    expectBars(converted(frame));
  }
}

// Nothing outside what the conversion takes: other formats, empty requests,
// a mask of another size; the image is left as it was.
TEST_F(VideoFrameTest, WhatItDoesNotTakeLeavesTheImageAlone) {
  QImage out(8, 8, QImage::Format_ARGB32_Premultiplied);
  out.fill(Qt::red);
  const QImage before = out;
  QVideoFrame y16(QVideoFrameFormat(QSize(16, 16), Format::Format_Y16));
  EXPECT_FALSE(video_frame::handles(y16));
  EXPECT_FALSE(video_frame::handles(QVideoFrame()));
  QVideoFrame nv12(QVideoFrameFormat(QSize(16, 16), Format::Format_NV12));
  QVideoFrame turned(QVideoFrameFormat(QSize(16, 16), Format::Format_NV12));
  turned.setRotationAngle(QVideoFrame::Rotation90);
  QVideoFrame mirrored(QVideoFrameFormat(QSize(16, 16), Format::Format_NV12));
  mirrored.setMirrored(true);
  EXPECT_FALSE(video_frame::handles(turned));
  EXPECT_FALSE(video_frame::handles(mirrored));
  const video_frame::DiscMask mask(QSize(9, 9));
  const QRectF all(0, 0, 16, 16);
  EXPECT_FALSE(video_frame::sample(y16, all, QSize(8, 8), out));
  EXPECT_FALSE(video_frame::sample(nv12, QRectF(), QSize(8, 8), out));
  EXPECT_FALSE(video_frame::sample(nv12, all, QSize(), out));
  EXPECT_FALSE(video_frame::sample(nv12, all, QSize(8, 8), out, &mask));
  EXPECT_EQ(out, before);
}

}  // namespace
}  // namespace lk::test

namespace lk::test {
namespace {

// The real player at the end of a clip: its position stands at the end, as
// the page's knob does, and play starts the clip over.
TEST_F(VideoFrameTest, AtTheEndTheRealPlayerStandsThereAndPlayStartsOver) {
  const QString path = dir.filePath(QStringLiteral("ends.mp4"));
  ASSERT_TRUE(makeVideo(path, {.frames = 15}));
  std::unique_ptr<VideoPlayer> player = video_player::make();
  run(player->open(QUrl::fromLocalFile(path), 15s));
  player->play();
  ASSERT_TRUE(waitUntil([&] { return player->isPlaying(); }));
  ASSERT_TRUE(waitUntil([&] { return !player->isPlaying(); }));
  const qint64 length = player->duration();
  ASSERT_GT(length, 0);
  EXPECT_EQ(player->position(), length) << "the clip ended";
  player->play();
  EXPECT_TRUE(waitUntil([&] { return player->isPlaying(); })) << "play after the end";
  EXPECT_LT(player->position(), length);
}

}  // namespace
}  // namespace lk::test
