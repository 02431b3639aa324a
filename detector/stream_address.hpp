#pragma once
// The camera's stream address: the record's `stream_url` with its credentials put in after the
// scheme and the query parameter `rtsptransport` set to the record's `stream_protocol`. It is
// also the stream registry's key of the camera's reader, so it is built afresh, by the same rule,
// each time it is needed. It holds credentials: never print, log or throw it.
//
// How the address is put together, and why:
//   - the user name and password are percent-encoded, so characters such as '@', '/', '?' or
//     '#' in them stay credentials (FFmpeg decodes them again before authenticating);
//   - the query is kept as written, since cameras read their own pieces in their own forms:
//     only the `rtsptransport` piece is replaced (its first occurrence in place, later ones
//     dropped) or added last; other pieces are never decoded or re-encoded, and empty pieces
//     are dropped;
//   - an address the URL syntax rejects (square brackets that do not enclose an IPv6 address)
//     comes back unchanged rather than failing the build, so the stream check refuses the
//     camera with its usual lines.
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace tavik::stream_address {

// The address of `camera` (a CameraRecord). A missing or null `stream_url` counts as the empty
// text; a null `stream_protocol` as "tcp".
std::string build(const Record& camera);

// `url` with the query parameter `rtsptransport` set to `transport`.
std::string add_transport(std::string_view url, std::string_view transport);

// The transport FFmpeg is to use for the camera's RTSP stream: the record's protocol when the
// address is rtsp or rtsps and FFmpeg knows the protocol's name (udp, tcp, udp_multicast, http,
// https); otherwise none.
std::optional<std::string> rtsp_transport(const Record& camera);

}  // namespace tavik::stream_address
