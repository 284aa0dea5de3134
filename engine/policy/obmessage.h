// Block and coach messages, category texts and category display names.
//
// The service keeps one block and one coach message per category, filled
// from the engine configuration and completed with default texts. The
// display names live in the process-wide category table, so a rename holds
// across engine reloads; every read and write of a name in the engine goes
// through this unit, under one lock (see obmessage.cpp).
#pragma once

#include <cstddef>

#include "obrix.h"

namespace obrix {

// Every entry: block message type 0, both messages empty.
void init_messages(OB_SERVICE* service);

// Message kinds of set_messages and set_message_text.
inline constexpr int kMessageBlock = 0;     // "err_message": block text
inline constexpr int kMessageBlockUrl = 1;  // "err_url": block message that is a URL
inline constexpr int kMessageCoach = 2;     // "coach_message"

// Stores `text` as the message of `kind` for the category whose code equals
// `code` (any case); an unknown code changes nothing. Always OBERROK.
OB_RC set_messages(OB_SERVICE* service, const char* code, const char* text, int kind);
// Stores `text` (cut to 1023 characters) in one entry; another kind changes
// nothing. Always OBERROK.
OB_RC set_message_text(OB_MESSAGE* message, const char* text, int kind);
// Gives every empty message its default text, with the display name the
// category has now.
void set_default_messages(OB_SERVICE* service);

// What a block message says when it tells of all traffic denied; a deny
// whose message holds it is a deny-all (OB_VERDICT_DENY_ALL).
inline constexpr char kDenyAllMark[] = "All HTTP Traffic";
// True when the first `size` - 1 characters of `message` hold kDenyAllMark.
bool ob_tells_deny_all(const char* message, size_t size);

// OB_GetDisplayMessage for a caller that wants no message text, with the
// same log lines: sets the message type and tells whether the message would
// hold kDenyAllMark in a buffer of OB_MESSAGE_SIZE + 1 bytes. Nothing is
// built unless the message has a placeholder to fill, and then on the stack.
bool ob_display_message_denies_all(OB_SERVICE* service, OB_TYPES* reason, int32_t action,
                                   int32_t* message_type, const char* url, OB_TYPES* restriction);

}  // namespace obrix
