// What vetter-squid answers Squid for one vetterd answer: whether the request
// is blocked, the reason in words, and the reply line in the chosen protocol.
#pragma once

#include <string>
#include <string_view>

#include "daemon_child.h"
#include "protocol.h"
#include "squid_options.h"
#include "squid_protocol.h"

namespace vetter {

struct SquidDecision {
  bool block = false;
  bool coach = false;  // the block is a coach warning, whose page lets the person go on
  std::string reason;  // in words, for people: category names or the rule
  std::string log;     // result name and category codes, e.g. "deny gb"
  std::string codes;   // "gb,sx" or "-"
  std::string names;   // "Gambling, Sex" or ""
  // What the page shows: the administrator's block or coach message as the
  // filter decision made it, else the reason.
  std::string message;
  bool message_is_url = false;  // the message is a block URL (err_url) to send the browser to
  int hold_seconds = 0;         // a delayed request passes once this time is over
};

// Maps an answer to pass or block, as the options say for coach, delay and
// errors. `connect`: the request is a CONNECT, which can show no page.
SquidDecision decide(const LongAnswer& answer, bool connect, const SquidOptions& options);

// For a CONNECT judged by its target and by its TLS server name (a request
// with an sni_url): refused when either answer refuses, with that answer's
// reason, the target's first. An address target that no list holds (its
// answer an allow or deny without categories) is no refusal of its own: a
// client that connects by name through an address is judged by the name.
// `by_name` says whose answer the decision is.
SquidDecision decide_connect(const LongAnswer& target, const LongAnswer& name, bool address_target,
                             const SquidOptions& options, bool* by_name);

// The reply line, without its line end. In acl mode a block is tagged
// "coach" for a coach warning and "block" for the rest, so that Squid's
// rules can pick each its page without asking again. In rewrite mode
// a block goes to the block URL: the decision's err_url, else --block-url;
// a coach warning's page is fetched in place of the page asked for, so that
// its link on arrives with the page's own address as referrer.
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

// The --block-url template with %u %a %c %n %r %m filled in, each URL-escaped.
std::string fill_block_url(std::string_view url_template, const SquidRequest& request,
                           const SquidDecision& decision);

}  // namespace vetter
