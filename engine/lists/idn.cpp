// Unicode host names to their ASCII form: see idn.h.
//
// Browsers convert names with UTS #46 processing, non-transitional ("ß"
// stays "ß" and becomes its own punycode label), with the standard's
// lenient options: symbols and emoji are allowed, and hyphens are not
// checked ("ab--cd", "-x"). libidn2 (2.3) offers only the strict options,
// so a name is converted one label at a time:
//  - an ASCII label is left as it is;
//  - otherwise libidn2 converts it non-transitionally, and when that refuses
//    it (its IDNA 2008 table disallows symbols and emoji), transitionally,
//    which checks the UTS #46 table only;
//  - a label libidn2 refuses for its hyphens is mapped in the pieces between
//    them, and the joined pieces are encoded here.
// The rest of what browsers check (joiners, bidirectional text) only makes
// them refuse a name, and a name they refuse is never sent.
#include "idn.h"

#include <idn2.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "text.h"

namespace obrix {

namespace {

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 0x7f) return false;
  }
  return true;
}

struct Idn2Free {
  void operator()(void* p) const { idn2_free(p); }
};

// libidn2's ASCII form of one label, or "" when it refuses the label or its
// answer is not ASCII (it lets a joiner through unconverted).
std::string idn2_label(const std::string& label, int flags) {
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NFC_INPUT | flags);
  const std::unique_ptr<char, Idn2Free> owned(out);
  if (rc != IDN2_OK || out == nullptr || !is_ascii(out)) return {};
  return out;
}

std::string mapped_label(const std::string& label) {
  std::string ascii = idn2_label(label, IDN2_NONTRANSITIONAL);
  if (ascii.empty()) ascii = idn2_label(label, IDN2_TRANSITIONAL);
  return ascii;
}

// Punycode (RFC 3492) of a label's code points, without the "xn--" prefix;
// "" on overflow.
std::string punycode(const std::u32string& label) {
  constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  const auto digit = [](uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  const auto adapt = [&](uint32_t delta, uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    for (; delta > ((kBase - kTMin) * kTMax) / 2; k += kBase) delta /= kBase - kTMin;
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (char32_t c : label) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const uint32_t basic = static_cast<uint32_t>(out.size());
  if (basic > 0) out += '-';
  uint32_t n = 0x80, delta = 0, bias = 72, handled = basic;
  while (handled < label.size()) {
    uint32_t next = UINT32_MAX;
    for (char32_t c : label) {
      if (c >= n && c < next) next = c;
    }
    if ((next - n) > (UINT32_MAX - delta) / (handled + 1)) return {};
    delta += (next - n) * (handled + 1);
    n = next;
    for (char32_t c : label) {
      if (c < n && ++delta == 0) return {};
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// A label libidn2 refuses for its hyphens: each piece between hyphens mapped
// on its own (the mapping of a character does not depend on its neighbours),
// the mapped pieces joined with hyphens and encoded. "" when a piece is
// refused, and for a label that claims to be punycode already ("xn--"),
// which browsers refuse when it holds anything but ASCII.
std::string label_with_hyphens(const std::string& label) {
  if (equals_nocase(std::string_view(label).substr(0, 4), "xn--")) return {};
  std::u32string mapped;
  for (size_t start = 0; start <= label.size();) {
    size_t end = label.find('-', start);
    if (end == std::string::npos) end = label.size();
    if (start > 0) mapped += U'-';
    const std::string piece = label.substr(start, end - start);
    start = end + 1;
    if (is_ascii(piece)) {
      for (char c : piece) mapped += static_cast<char32_t>(ascii_lower(c));
      continue;
    }
    const std::string ascii = mapped_label(piece);
    uint32_t* points = nullptr;
    if (ascii.empty() || idn2_to_unicode_8z4z(ascii.c_str(), &points, 0) != IDN2_OK) return {};
    const std::unique_ptr<uint32_t, Idn2Free> owned(points);
    for (const uint32_t* p = points; *p != 0; ++p) mapped += static_cast<char32_t>(*p);
  }
  bool wide = false;
  for (char32_t c : mapped) wide |= c >= 0x80;
  if (!wide) return std::string(mapped.begin(), mapped.end());
  const std::string encoded = punycode(mapped);
  return encoded.empty() ? encoded : "xn--" + encoded;
}

// The length of the label separator at the front of `text`: "." or one of
// the full stops that UTS #46 maps to it (ideographic, fullwidth, halfwidth
// ideographic); 0 when there is none.
size_t separator_at(std::string_view text) {
  if (!text.empty() && text[0] == '.') return 1;
  for (std::string_view stop : {"\xe3\x80\x82", "\xef\xbc\x8e", "\xef\xbd\xa1"}) {
    if (text.starts_with(stop)) return stop.size();
  }
  return 0;
}

}  // namespace

bool host_to_ascii(char* host, size_t size) {
  const std::string_view name(host);
  if (is_ascii(name)) return false;
  std::string out;
  std::string label;
  for (size_t i = 0; i <= name.size();) {
    const size_t stop = i < name.size() ? separator_at(name.substr(i)) : 0;
    if (stop == 0 && i < name.size()) {
      label += name[i++];
      continue;
    }
    if (!is_ascii(label)) {
      std::string ascii = mapped_label(label);
      if (ascii.empty() && label.find('-') != std::string::npos) ascii = label_with_hyphens(label);
      if (ascii.empty()) return false;
      label = std::move(ascii);
    }
    out += label;
    label.clear();
    if (i == name.size()) break;
    out += '.';
    i += stop;
  }
  if (out.size() >= size) return false;
  std::memcpy(host, out.c_str(), out.size() + 1);
  return true;
}

}  // namespace obrix
