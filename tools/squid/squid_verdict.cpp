// From a vetterd answer to a Squid reply line: see squid_verdict.h.
#include "squid_verdict.h"

#include <algorithm>

#include "result_names.h"
#include "toolkit.h"

namespace vetter {

namespace {

// The category names, or `otherwise` when the answer carries none.
std::string names_or(const SquidDecision& d, std::string_view otherwise) {
  return d.names.empty() ? std::string(otherwise) : d.names;
}

std::string with_channel(std::string_view channel, std::string text) {
  return channel.empty() ? text : std::string(channel) + " " + text;
}

// The administrator's message, when the decision made one to show.
void take_message(const LongAnswer& answer, SquidDecision* d) {
  d->message = d->reason;
  if (answer.text.empty()) return;
  const bool cut = (answer.more.flags & kAnswerCut) != 0;
  if (answer.more.text_type == 1) {
    // A block URL cut short leads nowhere: the block page takes its place.
    if (cut) return;
    d->message = answer.text;
    d->message_is_url = true;
    return;
  }
  d->message = answer.text;
  if (cut) d->message += "...";
}

}  // namespace

SquidDecision decide(const LongAnswer& long_answer, bool connect, const SquidOptions& options) {
  const ur_resp& answer = long_answer.record;
  SquidDecision d;
  d.codes = category_codes(answer.cat_lo, answer.cat_hi);
  d.names = category_names(answer.cat_lo, answer.cat_hi);
  d.log = result_name(answer.result) + " " + d.codes;
  switch (answer.result) {
    case UR_ALLOW:
      break;
    case UR_DENY:
      d.block = true;
      // A deny without categories comes from a rule: a forbidden file type,
      // restricted search words, an address URL or an unresolved address.
      d.reason = names_or(d, "A rule of the filter policy");
      take_message(long_answer, &d);
      return d;
    case UR_DENY_ALL:
      d.block = true;
      d.reason = "All traffic is denied for this client";
      break;
    case UR_COACH:
      d.reason = names_or(d, "Uncategorised") + " (coached)";
      switch (options.coach) {
        case SquidOptions::Coach::warn:
          // The coach check passes what needs no warning: a page reached
          // from the same site, an image, a download. A CONNECT can show
          // no warning, so it is refused.
          d.block = connect || (long_answer.more.flags & kAnswerWarns) != 0;
          d.coach = d.block && !connect;
          break;
        case SquidOptions::Coach::block:
          d.block = true;
          break;
        case SquidOptions::Coach::allow:
          break;
      }
      take_message(long_answer, &d);
      return d;
    case UR_DELAY:
      d.reason = names_or(d, "Uncategorised") + " (delayed)";
      d.block = options.delay == SquidOptions::Delay::block;
      if (options.delay == SquidOptions::Delay::hold) {
        d.hold_seconds = std::max(0, long_answer.more.delay);
      }
      break;
    case UR_CTLERR:
      d.block = !options.error_allows;
      d.reason = "The filter's configuration failed";
      break;
    default:
      d.block = !options.error_allows;
      d.reason = "Filter error " + std::to_string(answer.result);
      break;
  }
  d.message = d.reason;
  return d;
}

SquidDecision decide_connect(const LongAnswer& target, const LongAnswer& name, bool address_target,
                             const SquidOptions& options, bool* by_name) {
  // The categories are what the lists hold of the address (or of the name a
  // reverse look-up gave it). Only a plain allow or deny without them says
  // that none holds it; an error or a deny-all says nothing of the address,
  // and stands.
  const ur_resp& t = target.record;
  const bool unlisted_address = address_target && t.cat_lo == 0 && t.cat_hi == 0 &&
                                (t.result == UR_ALLOW || t.result == UR_DENY);
  if (!unlisted_address) {
    SquidDecision by_target = decide(target, true, options);
    if (by_target.block) {
      *by_name = false;
      return by_target;
    }
  }
  *by_name = true;
  return decide(name, true, options);
}

std::string reply_line(const SquidRequest& request, const SquidDecision& decision,
                       const SquidOptions& options) {
  if (options.mode == SquidMode::acl) {
    // The ACL matches (OK) when the request is to be blocked.
    if (!decision.block) return with_channel(request.channel, "ERR log=" + quoted(decision.log));
    return with_channel(request.channel,
                        std::string("OK ") + (decision.coach ? "tag=coach " : "tag=block ") +
                            "message=" + quoted(decision.message) + " log=" + quoted(decision.log));
  }
  if (!decision.block) return with_channel(request.channel, "ERR");
  if (request.connect && !options.block_host.empty()) {
    return with_channel(request.channel, "OK rewrite-url=" + quoted(options.block_host));
  }
  if (decision.coach) {
    return with_channel(
        request.channel,
        "OK rewrite-url=" + quoted(fill_block_url(options.block_url, request, decision)));
  }
  const std::string target = decision.message_is_url
                                 ? url_made_safe(decision.message)
                                 : fill_block_url(options.block_url, request, decision);
  return with_channel(request.channel, "OK status=302 url=" + quoted(target));
}

std::string bh_line(std::string_view channel, std::string_view message) {
  return with_channel(channel, "BH message=" + quoted(message));
}

std::string refusal_line(const SquidRequest& request, std::string_view why,
                         const SquidOptions& options) {
  if (options.mode == SquidMode::acl) return bh_line(request.channel, why);
  SquidDecision refused;
  refused.block = true;
  refused.reason = std::string(why);
  refused.log = "refused -";
  refused.codes = "-";
  return reply_line(request, refused, options);
}

std::string fill_block_url(std::string_view url_template, const SquidRequest& request,
                           const SquidDecision& decision) {
  std::string out;
  for (size_t i = 0; i < url_template.size(); ++i) {
    const char c = url_template[i];
    if (c != '%' || i + 1 == url_template.size()) {
      out += c;
      continue;
    }
    switch (url_template[i + 1]) {
      case 'u':
        out += url_escape(request.url);
        break;
      case 'a':
        out += url_escape(request.client);
        break;
      case 'c':
        out += url_escape(decision.codes);
        break;
      case 'n':
        out += url_escape(decision.names);
        break;
      case 'r':
        out += url_escape(decision.reason);
        break;
      case 'm':
        out += url_escape(decision.message);
        break;
      case '%':
        out += '%';
        break;
      default:  // not ours: left as written
        out += c;
        continue;
    }
    ++i;
  }
  return out;
}

}  // namespace vetter
