// The remote category server client: one text line per question over TCP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "obdigest.h"
#include "obrix.h"
#include "service.h"

namespace obrix {

// A reply is read into a buffer of this size and is at most one character
// shorter. Its hit text is a hit text like any other (kHitTextSize).
inline constexpr size_t kServerReplySize = 2560;

// One reply of the server, parsed.
struct ServerReply {
  char letter;          // "A" or "D"
  int32_t code;         // the result code as received
  uint32_t categories;  // the low category word
  char hit[kHitTextSize];
};

// Connects to the configured server within the service's time-out: 0, or -1.
// The socket is non-blocking.
// (Once named obcatconn.)
int connect_category_server(OB_SERVICE* service) REQUIRES(service->srv_lock);
// Sends all of `text` within kServerTimeoutMs: 0, or -1.
// (Once named obnetsend.)
int send_question(int socket, const char* text);
// Asks the server about `url` (sent as given): the server's result code,
// OBERRCATSERVER or OBERRINVALID. Holds the service's srv_lock for the whole
// question, and gives up with OBERRCATSERVER when the question, its wait for
// the lock included, is not over within the service's time-out (closing the
// connection if it held it). Fails at once, with OBERRCATSERVER, when the
// service's breaker refuses the question (too many waiting, or the server
// taken for down since a time-out). `hit`, when given, has room for kHitTextSize characters.
// (Once named obsrvtst.)
[[nodiscard]] OB_RC ask_category_server(OB_SERVICE* service, OB_TYPES* types, const char* url,
                                        char* hit);
// Parses one reply line (without its line feed): OBERROK when it holds the
// letter "A" or "D", a result code and a category number that fit 32 bits;
// else OBERRINVALID. Never reads past `reply` nor writes past `out`.
// (Once named obsrvparse.)
[[nodiscard]] OB_RC parse_server_reply(std::string_view reply, ServerReply* out);

}  // namespace obrix
