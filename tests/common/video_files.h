/*
 * Builds a GStreamer pipeline description from a VideoShape, runs it to its end and reports
 * whether a non-empty file came out. videoBytes() does the same and reads the file back, giving an
 * empty array on any failure. The wait for the pipeline blocks the calling thread for up to 30
 * seconds.
 */
#pragma once
// MP4 files made at run time by a GStreamer pipeline: test pattern video
// (H.264) with a tone (AAC), of a given size and length.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <gst/gst.h>

namespace lk::test {

struct VideoShape {
  int width = 160;
  int height = 90;
  int frames = 15;  // at 30 per second
  bool audio = true;
};

// Writes the MP4 to path; false when the pipeline failed.
inline bool makeVideo(const QString& path, VideoShape clip = {}) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  const QString audioEncoder =
      gst_element_factory_find("voaacenc") ? QStringLiteral("voaacenc") : QStringLiteral("avenc_aac");
  const double seconds = clip.frames / 30.0;
  QString launch = QStringLiteral(
                       "videotestsrc num-buffers=%1 ! video/x-raw,width=%2,height=%3,framerate=30/1 ! "
                       "videoconvert ! x264enc speed-preset=ultrafast tune=zerolatency key-int-max=15 ! "
                       "h264parse ! queue ! mp4mux name=mux faststart=true ! filesink location=\"%4\"")
                       .arg(clip.frames)
                       .arg(clip.width)
                       .arg(clip.height)
                       .arg(path);
  if (clip.audio) {
    // The buffer count is rounded up so the tone covers the picture: 15 frames are 0.5 s, 0.5 *
    // 44100 / 1024 is 21.5, so 22 buffers of 1024 samples are made, about 0.51 s.
    launch += QStringLiteral(
                  " audiotestsrc num-buffers=%1 samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=1 ! "
                  "audioconvert ! %2 ! aacparse ! queue ! mux.")
                  .arg(int(seconds * 44100 / 1024) + 1)
                  .arg(audioEncoder);
  }
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.toUtf8().constData(), &error);
  if (!pipeline) {
    if (error) g_error_free(error);
    return false;
  }
  // The parser can return a pipeline and still set an error for a recoverable problem, so the
  // error is freed on this path too.
  if (error) g_error_free(error);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* msg =
      gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  // A null message means the 30 seconds ran out, which counts as failure just as an error message
  // does.
  const bool ok = msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
  if (msg) gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return ok && QFile(path).size() > 0;
}

inline QByteArray videoBytes(const QString& path, VideoShape clip = {}) {
  if (!makeVideo(path, clip)) return {};
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

}  // namespace lk::test
