/*
 * Parses a client's text frame within limits and closes the connection for a breach of them, while
 * plain invalid JSON is left to the caller to answer.
 */
#include "dashboard/server/ws_message.hpp"

#include <string>

namespace pelmora::dashboard {

base::BoundedJson read_client_message(std::string_view text, const base::JsonLimits& limits, WsPeer& peer) {
  base::BoundedJson parsed = base::parse_bounded_json(text, limits);
  if (!parsed.value && parsed.fault != base::JsonFault::invalid)
    peer.close_with_reason(parsed.fault == base::JsonFault::too_large ? kWsCloseTooBig : kWsClosePolicy,
                           "message refused: " + parsed.error);
  return parsed;
}

}  // namespace pelmora::dashboard
