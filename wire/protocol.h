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

// Answer record, always 20 bytes.
struct ur_resp {
  int32_t len;  // always 20
  uint32_t id;
  uint32_t result;
  uint32_t cat_lo;  // category bits 0-31
  uint32_t cat_hi;  // category bits 32-63
};
static_assert(sizeof(ur_resp) == 20);
static_assert(offsetof(ur_resp, result) == 8 && offsetof(ur_resp, cat_hi) == 16);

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
