// The records a proxy and vetterd exchange on the daemon's stdin and stdout.
//
// These layouts and numbers are on the wire and must not change. Every word
// is in the host's native byte order except `addr`, which holds the four bytes
// of an IPv4 address in network order. Shared by the daemon and by the tools
// that stand in for a proxy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vetter {

// Request record header; the URL field (url_len bytes) and the referrer field
// (ref_len bytes) follow it, each normally ending in a NUL that its length counts.
struct ur_req {
  int32_t len;  // whole record, header included; compared as a signed number
  uint32_t id;  // the proxy's tag, echoed in the answer
  uint32_t addr;
  int32_t url_len;
  int32_t ref_len;
};
static_assert(sizeof(ur_req) == 20);
static_assert(offsetof(ur_req, id) == 4 && offsetof(ur_req, addr) == 8);
static_assert(offsetof(ur_req, url_len) == 12 && offsetof(ur_req, ref_len) == 16);

// Answer record: 20 bytes, unless the long answer is asked for (below).
struct ur_resp {
  int32_t len;  // 20, or the whole long answer's length
  uint32_t id;
  uint32_t result;
  uint32_t cat_lo;  // category bits 0-31
  uint32_t cat_hi;  // category bits 32-63
};
static_assert(sizeof(ur_resp) == 20);
static_assert(offsetof(ur_resp, result) == 8 && offsetof(ur_resp, cat_hi) == 16);

// The long answer, which only a daemon started with --messages writes: the
// answer record, its `len` counting all of the long answer, then these words,
// then `text_len` bytes of the verdict's message (no NUL). The message is the
// block or coach message the filter decision made, %URL and %REASON filled
// in; it is empty when the decision made none (an allow, an answer given
// without the engine).
struct ur_resp_more {
  int32_t delay;      // seconds a delayed request is to be held
  int32_t text_type;  // 0 text, 1 a URL to send the browser to
  uint32_t flags;     // kAnswerWarns, kAnswerCut
  int32_t text_len;   // at most kMaxAnswerText
};
static_assert(sizeof(ur_resp_more) == 16);
static_assert(offsetof(ur_resp_more, flags) == 8 && offsetof(ur_resp_more, text_len) == 12);

// A coach verdict whose coach check warns of this request: a page reached
// from another host. Without it a coach verdict needs no warning here.
inline constexpr uint32_t kAnswerWarns = 1;
// The message was longer than its field and ends where the field does.
inline constexpr uint32_t kAnswerCut = 2;
inline constexpr size_t kMaxAnswerText = 1023;
inline constexpr size_t kMaxLongAnswer = sizeof(ur_resp) + sizeof(ur_resp_more) + kMaxAnswerText;

inline constexpr size_t kReqHeaderSize = sizeof(ur_req);
inline constexpr int32_t kRespSize = sizeof(ur_resp);
// The daemon frames records in a buffer of this size: no record may be longer.
inline constexpr size_t kMaxRecord = 32768;

// Result codes. Any other value is an engine return code passed through.
inline constexpr uint32_t UR_ALLOW = 0;
inline constexpr uint32_t UR_DENY = 1;
inline constexpr uint32_t UR_DENY_ALL = 4;
inline constexpr uint32_t UR_CTLERR = 5;
inline constexpr uint32_t UR_COACH = 6;
inline constexpr uint32_t UR_DELAY = 7;

// The two texts of a failed start confirmation.
inline constexpr char kConfirmNoArgument[] = "(vetterd) process no argument";
inline constexpr char kConfirmInitError[] = "(vetterd) external process initialize err ";

}  // namespace vetter
