// Type sets: the tag checks, argument conversions and bit-set operations.
//
// Each OB_ entry point checks its handles in argument order and returns the
// first failure unchanged, then hands the checked records to one internal
// function that does the work on references. The operations do not log (they
// run several times per request); only OB_BitToType, which has no result,
// reports a bad handle in the log.
//
// Binary operations compute their result from a and b before storing, so
// `out` may be the same set as a or b.
#include <cstring>

#include "oblog.h"
#include "obtypes.h"
#include "service.h"

namespace obrix {

namespace {

constexpr char kUnit[] = "./obmtypes";
constexpr char kBitToTypeUnit[] = "./obcaturl";  // OB_BitToType logs as the categoriser

constexpr int kVersion = 3;
constexpr int kRelease = 0;

[[nodiscard]] OB_RC edit_tag(const void* p, const char (&tag)[5]) {
  if (p == nullptr) return OBERRNULL;
  return std::memcmp(p, tag, 4) == 0 ? OBERROK : OBERRINVHANDLE;
}

inline uint64_t categories(const OB_TYPES& t) {
  return (static_cast<uint64_t>(t.cat_hi) << 32) | t.cat_lo;
}

inline void store_categories(OB_TYPES& t, uint64_t value) {
  t.cat_lo = static_cast<uint32_t>(value);
  t.cat_hi = static_cast<uint32_t>(value >> 32);
}

inline OB_RC set_or_not(bool any) { return any ? OBISSET : OBNOTSET; }

// Checks the inputs of a binary operation, a then b.
[[nodiscard]] OB_RC edit_pair(const OB_TYPES* a, const OB_TYPES* b) {
  OB_RC rc = ob_check_types_tag(a);
  return rc != OBERROK ? rc : ob_check_types_tag(b);
}

// An output set that may be missing: a missing one is no failure (*dst stays
// null and nothing is stored); a damaged one is.
[[nodiscard]] OB_RC edit_optional_out(OB_TYPES* out, OB_TYPES** dst) {
  *dst = nullptr;
  OB_RC rc = ob_check_types_tag(out);
  if (rc == OBERRNULL) return OBERROK;
  if (rc == OBERROK) *dst = out;
  return rc;
}

// The work of the operations, on checked sets.

OB_RC clear_types(OB_TYPES& t) {
  t.control = 0;
  t.cat_lo = 0;
  t.cat_hi = 0;
  return OBERROK;
}

OB_RC set_all_category(OB_TYPES& t) {
  t.cat_lo = kCatLoMask;
  t.cat_hi = kCatHiMask;
  return OBERROK;
}

OB_RC set_all_control(OB_TYPES& t) {
  t.control = kControlMask;
  return OBERROK;
}

OB_RC set_category(OB_TYPES& t, uint64_t mask) {
  if (mask == 0) return OBERRINVCATEGORY;
  store_categories(t, categories(t) | mask);
  return OBERROK;
}

OB_RC clear_category(OB_TYPES& t, uint64_t mask) {
  if (mask == 0) return OBERRINVCATEGORY;
  store_categories(t, categories(t) & ~mask);
  return OBERROK;
}

OB_RC test_category(const OB_TYPES& t, uint64_t mask) {
  if (mask == 0) return OBERRINVCATEGORY;
  return set_or_not((categories(t) & mask) != 0);
}

OB_RC set_control(OB_TYPES& t, uint32_t bit) {
  if (bit == 0) return OBERRINVCNTL;
  t.control |= bit;
  return OBERROK;
}

OB_RC clear_control(OB_TYPES& t, uint32_t bit) {
  if (bit == 0) return OBERRINVCNTL;
  t.control &= ~bit;
  return OBERROK;
}

OB_RC test_control(const OB_TYPES& t, uint32_t bit) {
  if (bit == 0) return OBERRINVCNTL;
  return set_or_not((t.control & bit) != 0);
}

OB_RC category_and(const OB_TYPES& a, const OB_TYPES& b, OB_TYPES* out) {
  const uint64_t value = categories(a) & categories(b);
  if (out != nullptr) {
    out->control = 0;
    store_categories(*out, value);
  }
  return set_or_not(value != 0);
}

OB_RC category_or(const OB_TYPES& a, const OB_TYPES& b, OB_TYPES* out) {
  const uint64_t value = categories(a) | categories(b);
  if (out != nullptr) store_categories(*out, value);
  return set_or_not(value != 0);
}

// Without `out` the result comes from the category words alone.
OB_RC types_or(const OB_TYPES& a, const OB_TYPES& b, OB_TYPES* out) {
  const uint64_t value = categories(a) | categories(b);
  const uint32_t control = a.control | b.control;
  if (out == nullptr) return set_or_not(value != 0);
  out->control = control;
  store_categories(*out, value);
  return set_or_not(value != 0 || control != 0);
}

OB_RC control_and(const OB_TYPES& a, const OB_TYPES& b, OB_TYPES* out) {
  const uint32_t control = a.control & b.control;
  if (out != nullptr) {
    out->control = control;
    store_categories(*out, 0);
  }
  return set_or_not(control != 0);
}

OB_RC control_or(const OB_TYPES& a, const OB_TYPES& b, OB_TYPES& out) {
  const uint32_t control = a.control | b.control;
  out.control = control;
  return set_or_not(control != 0);
}

OB_RC copy_types(OB_TYPES& dst, const OB_TYPES& src) {
  std::memmove(&dst, &src, sizeof dst);
  return OBERROK;
}

void bit_to_type(OB_TYPES& t, uint32_t cat_lo, uint32_t cat_hi) {
  t.cat_lo = cat_lo & kCatLoMask;
  t.cat_hi = cat_hi & kCatHiMask;
}

}  // namespace

OB_RC ob_check_service_tag(const void* service) { return edit_tag(service, "OBCT"); }
OB_RC ob_check_types_tag(const void* types) { return edit_tag(types, "OBTP"); }

uint64_t ob_category_word(uint32_t cat_lo, uint32_t cat_hi) {
  return (static_cast<uint64_t>(cat_hi & kCatHiMask) << 32) | (cat_lo & kCatLoMask);
}

// The shift count is taken modulo 32, so 0 and 23-32 are invalid while 33 names control 1.
uint32_t ob_control_bit(int n) {
  const uint32_t shift = (static_cast<uint32_t>(n) - 1u) & 31u;
  return (1u << shift) & kControlMask;
}

}  // namespace obrix

using namespace obrix;

void OB_Version(int* version, int* release) OB_NOEXCEPT {
  if (version != nullptr) *version = kVersion;
  if (release != nullptr) *release = kRelease;
  log_unit_line(kUnit, "OB_Version");
  log_detail_hex("  OBVersion=", kVersion);
  log_detail_hex("  OBRelease=", kRelease);
}

OB_RC OB_ClearTypes(OB_TYPES* t) OB_NOEXCEPT {
  OB_RC rc = ob_check_types_tag(t);
  return rc != OBERROK ? rc : clear_types(*t);
}

OB_RC OB_SetAllCategory(OB_TYPES* t) OB_NOEXCEPT {
  OB_RC rc = ob_check_types_tag(t);
  return rc != OBERROK ? rc : set_all_category(*t);
}

OB_RC OB_SetAllControl(OB_TYPES* t) OB_NOEXCEPT {
  OB_RC rc = ob_check_types_tag(t);
  return rc != OBERROK ? rc : set_all_control(*t);
}

OB_RC OB_SetThisCategory(OB_TYPES* t, uint32_t cat_lo, uint32_t cat_hi) OB_NOEXCEPT {
  OB_RC rc = ob_check_types_tag(t);
  return rc != OBERROK ? rc : set_category(*t, ob_category_word(cat_lo, cat_hi));
}

OB_RC OB_ClearThisCategory(OB_TYPES* t, uint32_t cat_lo, uint32_t cat_hi) OB_NOEXCEPT {
  OB_RC rc = ob_check_types_tag(t);
  return rc != OBERROK ? rc : clear_category(*t, ob_category_word(cat_lo, cat_hi));
}

OB_RC OB_TestThisCategory(OB_TYPES* t, uint32_t cat_lo, uint32_t cat_hi) OB_NOEXCEPT {
  OB_RC rc = ob_check_types_tag(t);
  return rc != OBERROK ? rc : test_category(*t, ob_category_word(cat_lo, cat_hi));
}

OB_RC OB_SetThisControl(OB_TYPES* t, int control) OB_NOEXCEPT {
  OB_RC rc = ob_check_types_tag(t);
  return rc != OBERROK ? rc : set_control(*t, ob_control_bit(control));
}

OB_RC OB_ClearThisControl(OB_TYPES* t, int control) OB_NOEXCEPT {
  OB_RC rc = ob_check_types_tag(t);
  return rc != OBERROK ? rc : clear_control(*t, ob_control_bit(control));
}

OB_RC OB_TestThisControl(OB_TYPES* t, int control) OB_NOEXCEPT {
  OB_RC rc = ob_check_types_tag(t);
  return rc != OBERROK ? rc : test_control(*t, ob_control_bit(control));
}

OB_RC OB_CategoryAndCategory(OB_TYPES* a, OB_TYPES* b, OB_TYPES* out) OB_NOEXCEPT {
  OB_TYPES* dst = nullptr;
  OB_RC rc = edit_pair(a, b);
  if (rc == OBERROK) rc = edit_optional_out(out, &dst);
  return rc != OBERROK ? rc : category_and(*a, *b, dst);
}

OB_RC OB_CategoryOrCategory(OB_TYPES* a, OB_TYPES* b, OB_TYPES* out) OB_NOEXCEPT {
  OB_TYPES* dst = nullptr;
  OB_RC rc = edit_pair(a, b);
  if (rc == OBERROK) rc = edit_optional_out(out, &dst);
  return rc != OBERROK ? rc : category_or(*a, *b, dst);
}

OB_RC OB_TypesOrTypes(OB_TYPES* a, OB_TYPES* b, OB_TYPES* out) OB_NOEXCEPT {
  OB_TYPES* dst = nullptr;
  OB_RC rc = edit_pair(a, b);
  if (rc == OBERROK) rc = edit_optional_out(out, &dst);
  return rc != OBERROK ? rc : types_or(*a, *b, dst);
}

OB_RC OB_ControlAndControl(OB_TYPES* a, OB_TYPES* b, OB_TYPES* out) OB_NOEXCEPT {
  OB_TYPES* dst = nullptr;
  OB_RC rc = edit_pair(a, b);
  if (rc == OBERROK) rc = edit_optional_out(out, &dst);
  return rc != OBERROK ? rc : control_and(*a, *b, dst);
}

// Unlike the other binary operations, this one requires `out`.
OB_RC OB_ControlOrControl(OB_TYPES* a, OB_TYPES* b, OB_TYPES* out) OB_NOEXCEPT {
  OB_RC rc = edit_pair(a, b);
  if (rc == OBERROK) rc = ob_check_types_tag(out);
  return rc != OBERROK ? rc : control_or(*a, *b, *out);
}

OB_RC OB_CopyTypes(OB_TYPES* dst, OB_TYPES* src) OB_NOEXCEPT {
  OB_RC rc = ob_check_types_tag(dst);
  if (rc == OBERROK) rc = ob_check_types_tag(src);
  return rc != OBERROK ? rc : copy_types(*dst, *src);
}

// A bad handle yields its tag-check code as the value (1004 or 1003).
uint64_t OB_TypeToBit(OB_TYPES* t) OB_NOEXCEPT {
  OB_RC rc = ob_check_types_tag(t);
  return rc != OBERROK ? rc : categories(*t);
}

void OB_BitToType(OB_TYPES* t, uint32_t cat_lo, uint32_t cat_hi) OB_NOEXCEPT {
  OB_RC rc = ob_check_types_tag(t);
  if (rc != OBERROK) {
    ob_returned(kBitToTypeUnit, "OB_BitToType", rc);
    return;
  }
  bit_to_type(*t, cat_lo, cat_hi);
}
