#pragma once
// A WebSocket client's text frame, read with the bounded reader on the
// connection's I/O thread: one pass, linear in the frame's length, within a
// channel's limits, so no frame holds the thread for more than a moment.

#include <string_view>

#include "base/bounded_json.hpp"
#include "dashboard/server/ws_endpoint.hpp"

namespace pelmora::dashboard {

// Close codes of RFC 6455 a channel gives a refused frame.
inline constexpr std::uint16_t kWsCloseTooBig = 1009;
inline constexpr std::uint16_t kWsClosePolicy = 1008;

// Parses `text` within `limits`. Text that is not JSON comes back with the
// fault `invalid` and the connection untouched (each channel says what it
// does with it); a frame past the limits closes the connection with a close
// frame whose reason names the breach ("message refused: larger than 65536
// bytes"; code 1009 for the size, 1008 for depth, keys, values and string
// length) and comes back with its fault.
base::BoundedJson read_client_message(std::string_view text, const base::JsonLimits& limits, WsPeer& peer);

}  // namespace pelmora::dashboard
