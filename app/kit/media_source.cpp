/*
 * Answers the client's address, or an empty string without a client.
 */
#include "kit/media_source.h"

#include "core/api.h"

namespace lk {

QString MediaSource::server() const {
  const auto client = api();
  return client ? client->address() : QString();
}

}  // namespace lk
