// What vetter-squid answers Squid for one vetterd answer: whether the request
// is blocked, the reason in words, and the reply line in the chosen protocol.
#pragma once

#include <string>
#include <string_view>

#include "protocol.h"
#include "squid_options.h"
#include "squid_protocol.h"

namespace vetter {

struct SquidDecision {
  bool block = false;
  std::string reason;  // in words, for people: category names or the rule
  std::string log;     // result name and category codes, e.g. "deny gb"
  std::string codes;   // "gb,sx" or "-"
  std::string names;   // "Gambling, Sex" or ""
};

// Maps a result code to pass or block, as the options say for coach, delay
// and errors.
SquidDecision decide(const ur_resp& answer, const SquidOptions& options);

// For a CONNECT judged by its target and by its TLS server name (a request
// with an sni_url): refused when either answer refuses, with that answer's
// reason, the target's first. An address target that no list holds (its
// answer an allow or deny without categories) is no refusal of its own: a
// client that connects by name through an address is judged by the name.
// `by_name` says whose answer the decision is.
SquidDecision decide_connect(const ur_resp& target, const ur_resp& name, bool address_target,
                             const SquidOptions& options, bool* by_name);

// The reply line, without its line end.
std::string reply_line(const SquidRequest& request, const SquidDecision& decision,
                       const SquidOptions& options);
// A BH reply line for a request that could not be judged.
std::string bh_line(std::string_view channel, std::string_view message);
// The reply refusing a request that is not asked of vetterd, with `why`. In
// acl mode that is BH: Squid takes the ACL as neither matched nor not, and
// http_access refuses the request. A rewriter's BH lets the request through
// unchanged, so in rewrite mode it is the block reply, `why` its reason.
std::string refusal_line(const SquidRequest& request, std::string_view why,
                         const SquidOptions& options);

// The --block-url template with %u %a %c %n %r filled in, each URL-escaped.
std::string fill_block_url(std::string_view url_template, const SquidRequest& request,
                           const SquidDecision& decision);

}  // namespace vetter
