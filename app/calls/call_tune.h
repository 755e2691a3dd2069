#pragma once
// The media tuning every call runs on its connections: the Opus parameters of
// an SDP text, the order of the video codecs and the caps of the senders.

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include "calls/rtc.h"

namespace lk::call_tune {

// The SDP with the first Opus payload type's format line rewritten (added
// after its rtpmap line when missing); unchanged without Opus.
QString tuneSdp(const QString& sdp);

// The order value of one codec: 0 is preferred most.
int rank(const rtc::RtpCodecCapability& codec);
// A stable copy sorted by rank.
QList<rtc::RtpCodecCapability> orderVideoCodecs(const QList<rtc::RtpCodecCapability>& codecs);

// Sets the ordered video codecs on every transceiver that sends a video
// track. Errors of the engine end the pass quietly.
QCoro::Task<> preferVideoCodecs(rtc::Engine& engine, rtc::PeerPtr pc);

// Caps a one-to-one call's senders: video 600 kbit/s, 24 fps, low priority,
// keeping the frame rate; audio 28 kbit/s at high priority. Errors end the pass.
QCoro::Task<> limitSenders(rtc::PeerPtr pc);

}  // namespace lk::call_tune
