#pragma once
// What GStreamer's pulse device provider does while one of these lives: every
// probe or start of it logs debug lines, collected here ("function: message").

#include <QStringList>

#include <mutex>

namespace lk::test {

class PulseProviderLog {
 public:
  PulseProviderLog();
  PulseProviderLog(const PulseProviderLog&) = delete;
  PulseProviderLog& operator=(const PulseProviderLog&) = delete;
  ~PulseProviderLog();

  QStringList lines() const;

 private:
  mutable std::mutex _m;
  QStringList _lines;
  bool _quieted = false;
  friend struct PulseProviderHook;
};

}  // namespace lk::test
