#pragma once
// The GStreamer engine: one pipeline per engine, capture into tees and one
// webrtcbin per connection.

#include <QImage>
#include <QVariantMap>

#include <memory>

#include "calls/rtc.h"

namespace lk::rtc {

struct GstOptions {
  // Test sources (audiotestsrc, videotestsrc) in place of the devices.
  bool testSources = false;
  QString audioWave = QStringLiteral("sine");  // "sine" or "silence"
  double audioVolume = 0.5;
  QString videoPattern = QStringLiteral("smpte");  // a videotestsrc pattern
  // Remote audio to the speakers; off: to nothing.
  bool playAudio = true;
};

std::unique_ptr<Engine> makeGstEngine(GstOptions options = {});

namespace gst {
// The frame of an RGBA buffer as an own copy; null when the sizes disagree.
QImage frameImage(const uchar* data, qsizetype size, int width, int height, int stride);
// What a connection's elements are set to now: "video.bitrate", "video.maxRate",
// "video.priority", "audio.priority", "audio.bitrate", "audio.fec", "audio.dtx",
// "audio.channels", "video.codec".
QVariantMap probe(PeerConnection& pc);
// Makes the encoder of the connection's first sender of that kind ("audio" or
// "video") fail on its next frame, as a broken encoder would (tests).
void failSender(PeerConnection& pc, const QString& kind);
// Stops the engine's pipeline at once, as a vanished peer would (tests).
void halt(Engine& engine);
// Resolves the first call's set-up costs (the DTLS certificate) ahead.
void warmUp();
// A remote SDP text as webrtcbin takes it: the m-lines of a BUNDLE group whose
// ICE credentials differ from those of the group's first m-line take that
// m-line's credentials and lose their candidates, since only its transport is
// used once the bundle is accepted. The rest of the text stays as it is. The
// indexes of those m-lines go to dropped.
QString shareBundleTransport(const QString& sdp, QList<int>* dropped = nullptr);
// The engine's promises not yet released (tests).
int livePromises();
// The engine's elements not yet finalized (tests).
int liveElements();
}  // namespace gst

}  // namespace lk::rtc
