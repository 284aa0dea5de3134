// Block and coach messages ("./obmessage"): the per-category message store,
// its default texts, the message of a verdict with "%URL" and "%REASON"
// filled in, and the category text of a set.
//
// Display names are process-wide and outlive a service: a rename made while
// one engine configuration is read still shows after a reload that no longer
// asks for it. The daemon's workers may build category texts (for a coach
// check or a log text) while the main thread reads a new configuration that
// renames categories, so names are read and written only through the
// category table's locked accessors (category.h). Category texts, made for
// every request whose log or message names categories, read the copy of the
// names each thread keeps there, so requests share no lock.
//
// A verdict's message is built in the caller's buffer, its placeholders
// filled in place, and the category text is made in a fixed work area on the
// stack: a message allocates nothing and cannot run out of memory. A caller
// that wants no text (the daemon without long answers) gets only what it
// needs of the message: its type and whether it tells of all traffic denied.
#include "obmessage.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "category.h"
#include "oblog.h"
#include "obtypes.h"
#include "service.h"
#include "text.h"

namespace obrix {

namespace {

constexpr char kUnit[] = "./obmessage";

// Room for every display name (32 characters) and every control name, each
// with its ", ".
constexpr size_t kCatTextWork = 2048;
// The category text that fills "%REASON".
constexpr size_t kReasonSize = 1024;

constexpr char kUrlPlaceholder[] = "%URL";
constexpr char kReasonPlaceholder[] = "%REASON";

bool holds_category(const OB_TYPES& types, int index) {
  return (types.cat_lo & g_categories[index].cat_lo) != 0 ||
         (types.cat_hi & g_categories[index].cat_hi) != 0;
}

bool holds_control(const OB_TYPES& types, int control) {
  return (types.control & ob_control_bit(control)) != 0;
}

// The texts shown when a rule rather than a category decided, in the order
// in which the reason set's controls are looked at.
struct ControlMessage {
  int control;
  const char* text;
};
constexpr ControlMessage kControlMessages[] = {
    {OB_CONTROL_IPADDR, "IP Addresses are Restricted."},
    {OB_CONTROL_UCP, "Uncategorized Personal Pages are Restricted."},
    {OB_CONTROL_DENYALL,
     "This Policy denies all HTTP Traffic. Contact your System Administrator if you have "
     "questions."},
    {OB_CONTROL_FILEEXT, "This File Type is Restricted."},
};

// The controls a category text names after the categories, in this order.
constexpr ControlMessage kControlNames[] = {
    {OB_CONTROL_IPADDR, "ipaddr"},
    {OB_CONTROL_UCP, "ucp"},
    {OB_CONTROL_FILEEXT, "file_ext"},
};

// Replaces the first `placeholder` of the message in place, the result cut
// to the buffer as a copy of the whole new text would be: the text after the
// placeholder moves first, then the value goes in before it. `value` does not
// point into the buffer.
void fill_placeholder(char* message, size_t size, std::string_view placeholder, const char* value) {
  if (value == nullptr) return;
  const std::string_view text(message, strnlen(message, size));
  const size_t at = text.find(placeholder);
  if (at == std::string_view::npos) return;
  const std::string_view filler(value);
  const size_t rest_at = at + placeholder.size();
  const size_t length = std::min(text.size() - placeholder.size() + filler.size(), size - 1);
  const size_t value_end = at + filler.size();
  if (value_end < length) std::memmove(message + value_end, message + rest_at, length - value_end);
  std::memcpy(message + at, filler.data(), std::min(filler.size(), length - at));
  message[length] = '\0';
}

OB_RC cat_string(const OB_TYPES& types, char* buffer, int32_t size) {
  char work[kCatTextWork];
  size_t used = 0;
  auto append = [&](std::string_view piece) {
    used += copy_truncated(work + used, sizeof work - used, piece);
  };
  const CategoryNames& names = ob_category_names();
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    if (!holds_category(types, i)) continue;
    append(std::string_view(names.names[i], strnlen(names.names[i], sizeof names.names[i])));
    append(", ");
  }
  for (const ControlMessage& c : kControlNames) {
    if (!holds_control(types, c.control)) continue;
    append(c.text);
    append(", ");
  }
  std::string_view text(work, used);
  if (text.ends_with(", ")) text.remove_suffix(2);
  if (size > 1) copy_truncated(buffer, static_cast<size_t>(size), text);
  return OBERROK;
}

// True when a rule rather than a category decided.
bool rule_decided(const OB_TYPES& reason) {
  return (reason.cat_lo & kCatLoMask) == 0 && (reason.cat_hi & kCatHiMask) == 0;
}

// The text a verdict's message starts from, or null: the fixed text of the
// rule that decided (it has no placeholders, and the message type is not the
// rule's to say), or the category's block or coach message, with its type.
const char* message_text(const OB_SERVICE& service, const OB_TYPES& reason, int32_t action,
                         int32_t* message_type) {
  const uint32_t cat_lo = reason.cat_lo & kCatLoMask;
  const uint32_t cat_hi = reason.cat_hi & kCatHiMask;
  if (rule_decided(reason)) {
    for (const ControlMessage& c : kControlMessages) {
      if (holds_control(reason, c.control)) return c.text;
    }
    return nullptr;
  }
  const OB_MESSAGE& entry = service.messages[ob_category_of_bits(cat_lo, cat_hi)];
  if (action == OB_ACTION_DENY) {
    *message_type = entry.block_type;
    return entry.block;
  }
  if (action == OB_ACTION_COACH) {
    *message_type = entry.coach_type;
    return entry.coach;
  }
  return nullptr;
}

bool has_placeholder(std::string_view text) {
  return text.find(kUrlPlaceholder) != std::string_view::npos ||
         text.find(kReasonPlaceholder) != std::string_view::npos;
}

OB_RC display_message(const OB_SERVICE& service, const OB_TYPES& reason, int32_t action,
                      int32_t* message_type, char* message, int32_t message_size, const char* url,
                      OB_TYPES* restriction) {
  if (message_type == nullptr || message == nullptr) return OBERRNULL;
  if (message_size < 1) return OBERRINVALID;
  const size_t size = static_cast<size_t>(message_size);

  const char* text = message_text(service, reason, action, message_type);
  if (text != nullptr) copy_truncated(message, size, text);
  if (rule_decided(reason) || (text != nullptr && !has_placeholder(text))) return OBERROK;

  fill_placeholder(message, size, kUrlPlaceholder, url);
  // Looked for only after "%URL" is filled: a URL may itself hold "%REASON".
  if (std::string_view(message, strnlen(message, size)).find(kReasonPlaceholder) !=
          std::string_view::npos &&
      ob_check_types_tag(restriction) == OBERROK) {
    char reason_text[kReasonSize];
    if (cat_string(*restriction, reason_text, sizeof reason_text) == OBERROK) {
      fill_placeholder(message, size, kReasonPlaceholder, reason_text);
    }
  }
  return OBERROK;
}

// ob_display_message_denies_all's work. A text without placeholders is
// judged as it is stored (it fits any buffer of OB_MESSAGE_SIZE bytes).
bool denies_all_unbuilt(const OB_SERVICE& service, const OB_TYPES& reason, int32_t action,
                        int32_t* message_type, const char* url, OB_TYPES* restriction) {
  const char* text = message_text(service, reason, action, message_type);
  if (action != OB_ACTION_DENY || text == nullptr) return false;
  if (!has_placeholder(text)) return ob_tells_deny_all(text, OB_MESSAGE_SIZE);
  char message[OB_MESSAGE_SIZE + 1];
  (void)display_message(service, reason, action, message_type, message, sizeof message, url,
                        restriction);
  return ob_tells_deny_all(message, sizeof message);
}

void log_entry(const OB_MESSAGE& entry) {
  log_detail_text("Error Message = ", entry.block);
  log_detail_text("Coach Message = ", entry.coach);
}

}  // namespace

void init_messages(OB_SERVICE* service) {
  for (OB_MESSAGE& entry : service->messages) {
    entry.block_type = 0;
    entry.block[0] = '\0';
    entry.coach_type = 0;
    entry.coach[0] = '\0';
  }
}

OB_RC set_messages(OB_SERVICE* service, const char* code, const char* text, int kind) {
  if (code == nullptr) return OBERROK;
  const int index = ob_category_index(code);
  if (index < 0) return OBERROK;
  OB_MESSAGE& entry = service->messages[index];
  (void)set_message_text(&entry, text, kind);
  log_detail_text("Category = ", code);
  log_entry(entry);
  return OBERROK;
}

OB_RC set_message_text(OB_MESSAGE* message, const char* text, int kind) {
  if (text == nullptr) return OBERROK;
  switch (kind) {
    case kMessageBlock:
      message->block_type = 0;
      copy_truncated(message->block, text);
      log_detail_text("This Message: ", message->block);
      break;
    case kMessageBlockUrl:
      message->block_type = 1;
      copy_truncated(message->block, text);
      break;
    case kMessageCoach:
      message->coach_type = 0;
      copy_truncated(message->coach, text);
      break;
    default:
      break;
  }
  return OBERROK;
}

void set_default_messages(OB_SERVICE* service) {
  for (int i = 0; i < OB_NUM_CATEGORIES; ++i) {
    OB_MESSAGE& entry = service->messages[i];
    char name[kCategoryNameSize];
    ob_category_name(i, name, sizeof name);
    if (entry.block[0] == '\0') {
      entry.block_type = 0;
      std::snprintf(entry.block, sizeof entry.block, "Forbidden, this page is categorized as %s.",
                    name);
      log_detail_text("Message = ", "Default Message");
    }
    if (entry.coach[0] == '\0') {
      std::snprintf(entry.coach, sizeof entry.coach, "Warning: this page is categorized as %s.",
                    name);
    }
    log_entry(entry);
  }
}

bool ob_tells_deny_all(const char* message, size_t size) {
  const std::string_view text(message, strnlen(message, size == 0 ? 0 : size - 1));
  return text.find(kDenyAllMark) != std::string_view::npos;
}

bool ob_display_message_denies_all(OB_SERVICE* service, OB_TYPES* reason, int32_t action,
                                   int32_t* message_type, const char* url, OB_TYPES* restriction) {
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = ob_check_types_tag(reason);
  if (rc == OBERROK && message_type == nullptr) rc = OBERRNULL;
  log_unit_line(kUnit, "OB_GetDisplayMessage");
  const bool denies_all = rc == OBERROK && denies_all_unbuilt(*service, *reason, action,
                                                              message_type, url, restriction);
  (void)ob_returned(kUnit, "OB_GetDisplayMessage", rc);
  return denies_all;
}

}  // namespace obrix

using namespace obrix;

int OB_GetDisplayMessage(OB_SERVICE* service, OB_TYPES* reason, int32_t action,
                         int32_t* message_type, char* message, int32_t message_size,
                         const char* url, OB_TYPES* restriction) OB_NOEXCEPT {
  OB_RC rc = ob_check_service_tag(service);
  if (rc == OBERROK) rc = ob_check_types_tag(reason);
  log_unit_line(kUnit, "OB_GetDisplayMessage");
  if (rc == OBERROK) {
    rc = display_message(*service, *reason, action, message_type, message, message_size, url,
                         restriction);
  }
  (void)ob_returned(kUnit, "OB_GetDisplayMessage", rc);
  // A message was built (or the caller's left as it was): 1; else the reason.
  return rc == OBERROK ? 1 : static_cast<int>(rc);
}

OB_RC OB_GetCatString(OB_TYPES* types, char* buffer, int32_t size) OB_NOEXCEPT {
  OB_RC rc = ob_check_types_tag(types);
  if (rc == OBERROK && buffer == nullptr && size > 1) rc = OBERRNULL;
  log_unit_line(kUnit, "OB_GetCatString");
  if (rc == OBERROK) rc = cat_string(*types, buffer, size);
  return ob_returned(kUnit, "OB_GetCatString", rc);
}
