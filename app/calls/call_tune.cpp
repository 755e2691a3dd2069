/*
 * Adjusts what a call negotiates and sends: it rewrites the Opus format line of an SDP text, sorts
 * video codecs by preference and caps the senders' bitrates. The SDP and sorting functions work on
 * plain values; the two coroutines apply settings to a live connection and swallow errors, so a
 * failure leaves the remaining settings as they were and the call goes on.
 */
#include "calls/call_tune.h"

#include <QRegularExpression>

#include <algorithm>
#include <numeric>

namespace lk::call_tune {

namespace {

constexpr int kVideoMaxBitrate = 600000;
constexpr double kVideoMaxFramerate = 24;
constexpr int kAudioMaxBitrate = 28000;

// These overwrite equal keys of the SDP; other keys found there stay.
const std::pair<const char*, const char*> kOpusParams[] = {
    {"maxaveragebitrate", "24000"}, {"useinbandfec", "1"}, {"usedtx", "1"}, {"stereo", "0"},
    {"sprop-stereo", "0"},
};

}  // namespace

QString tuneSdp(const QString& sdp) {
  static const QRegularExpression rtpmap(QStringLiteral("a=rtpmap:(\\d+) opus/48000[^\\r\\n]*"),
                                         QRegularExpression::CaseInsensitiveOption);
  const auto map = rtpmap.match(sdp);
  if (!map.hasMatch()) return sdp;
  const QString pt = map.captured(1);
  // The space after the payload type keeps 11 from matching the line of 111.
  const QRegularExpression fmtp(QStringLiteral("a=fmtp:") + pt + QStringLiteral(" ([^\\r\\n]*)"));
  const auto old = fmtp.match(sdp);

  // A list keeps the order of the keys. "minptime=10;useinbandfec=1" becomes
  // "minptime=10;useinbandfec=1;maxaveragebitrate=24000;usedtx=1;stereo=0;sprop-stereo=0".
  QList<std::pair<QString, QString>> params;
  auto put = [&params](const QString& key, const QString& value) {
    for (auto& [k, v] : params)
      if (k == key) {
        v = value;
        return;
      }
    params.append({key, value});
  };
  if (old.hasMatch()) {
    for (const QString& piece : old.captured(1).split(QLatin1Char(';'))) {
      const qsizetype eq = piece.indexOf(QLatin1Char('='));
      // Drops pieces without "=" or with nothing before it.
      if (eq < 1) continue;
      put(piece.left(eq).trimmed(), piece.mid(eq + 1).trimmed());
    }
  }
  for (const auto& [k, v] : kOpusParams)
    put(QLatin1String(k), QLatin1String(v));
  QStringList joined;
  for (const auto& [k, v] : params)
    joined.append(k + QLatin1Char('=') + v);
  const QString line = QStringLiteral("a=fmtp:") + pt + QLatin1Char(' ') + joined.join(QLatin1Char(';'));

  QString out = sdp;
  if (old.hasMatch()) {
    const QString whole = old.captured(0);
    out.replace(out.indexOf(whole), whole.size(), line);
  } else {
    const QString whole = map.captured(0);
    out.replace(out.indexOf(whole), whole.size(), whole + QStringLiteral("\r\n") + line);
  }
  return out;
}

int rank(const rtc::RtpCodecCapability& codec) {
  const QString mime = codec.mimeType.toLower();
  const QString fmtp = codec.sdpFmtpLine.toLower();
  // H.264 with profile 42e01f and packetization mode 1 ranks 0, other H.264 1, VP8 2, further
  // codecs 5. The repair and redundancy formats rank 9, behind the real codecs.
  if (mime.endsWith(QLatin1String("/h264")))
    return fmtp.contains(QLatin1String("42e01f")) && fmtp.contains(QLatin1String("packetization-mode=1")) ? 0
                                                                                                          : 1;
  if (mime.endsWith(QLatin1String("/vp8"))) return 2;
  for (const char* tail : {"/rtx", "/red", "/ulpfec", "/flexfec-03"})
    if (mime.endsWith(QLatin1String(tail))) return 9;
  return 5;
}

QList<rtc::RtpCodecCapability> orderVideoCodecs(const QList<rtc::RtpCodecCapability>& codecs) {
  QList<int> order(codecs.size());
  std::iota(order.begin(), order.end(), 0);
  QList<int> ranks;
  for (const auto& c : codecs)
    ranks.append(rank(c));
  // Sorts indices, and the index breaks ties, which makes std::sort stable. Ranks 2, 9, 0, 5 give
  // the order 2, 0, 3, 1.
  std::sort(order.begin(), order.end(),
            [&](int a, int b) { return ranks[a] != ranks[b] ? ranks[a] < ranks[b] : a < b; });
  QList<rtc::RtpCodecCapability> out;
  for (int i : order)
    out.append(codecs[i]);
  return out;
}

QCoro::Task<> preferVideoCodecs(rtc::Engine& engine, rtc::PeerPtr pc) {
  try {
    const QString kind = QStringLiteral("video");
    const rtc::RtpCapabilities caps = co_await engine.senderCapabilities(kind);
    if (caps.codecs.isEmpty()) co_return;
    const auto ordered = orderVideoCodecs(caps.codecs);
    for (const auto& t : pc->transceivers()) {
      const auto sender = t->sender();
      const auto track = sender ? sender->track() : nullptr;
      // Only transceivers with a video track are touched, so tracks must be added before this
      // runs.
      if (!track || track->kind() != kind) continue;
      t->setCodecPreferences(ordered);
    }
  } catch (...) {
  }
}

QCoro::Task<> limitSenders(rtc::PeerPtr pc) {
  try {
    for (const auto& sender : pc->senders()) {
      const auto track = sender->track();
      const QString kind = track ? track->kind() : QString();
      if (kind != QLatin1String("audio") && kind != QLatin1String("video")) continue;
      rtc::RtpParameters params = co_await sender->parameters();
      // Without encodings there is nothing to cap yet; the call controller runs this again once
      // connected.
      if (params.encodings.isEmpty()) continue;
      const bool video = kind == QLatin1String("video");
      for (auto& e : params.encodings) {
        if (video) {
          e.maxBitrate = kVideoMaxBitrate;
          e.maxFramerate = kVideoMaxFramerate;
          e.priority = QStringLiteral("low");
        } else {
          e.maxBitrate = kAudioMaxBitrate;
          e.priority = QStringLiteral("high");
          e.networkPriority = QStringLiteral("high");
        }
      }
      // When bandwidth or processing power runs short, the resolution gives way before the frame
      // rate.
      if (video) params.degradationPreference = QStringLiteral("MAINTAIN_FRAMERATE");
      co_await sender->setParameters(std::move(params));
    }
  } catch (...) {
  }
}

}  // namespace lk::call_tune
