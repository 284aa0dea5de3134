// Squid's helper request lines and reply values: see squid_protocol.h.
#include "squid_protocol.h"

#include <arpa/inet.h>

#include <array>

#include "daemon_child.h"

namespace vetter {

namespace {

constexpr size_t kMaxFields = 16;

// The line's words, split at blanks; words past the last slot are dropped.
struct Words {
  std::array<std::string_view, kMaxFields> word;
  size_t count = 0;
};

Words split_words(std::string_view line) {
  Words w;
  size_t pos = 0;
  while (w.count < kMaxFields) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t", pos);
    if (end == std::string_view::npos) end = line.size();
    w.word[w.count++] = line.substr(pos, end - pos);
    pos = end;
  }
  return w;
}

bool all_digits(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "-" is Squid's word for a value it does not have.
std::string value_or_none(std::string_view word) {
  return word == "-" ? std::string() : url_unescape(word);
}

// The IPv4 address of a client field: dotted, or an IPv4-mapped IPv6 address.
uint32_t client_address(std::string_view client) {
  constexpr std::string_view kMapped = "::ffff:";
  if (client.size() > kMapped.size() && client.substr(0, kMapped.size()) == kMapped) {
    client.remove_prefix(kMapped.size());
  }
  return parse_ipv4(std::string(client)).value_or(0);
}

// A CONNECT's URL is the authority form HOST:PORT, without a scheme.
bool authority_form(std::string_view url) { return url.find("://") == std::string_view::npos; }

}  // namespace

std::string_view line_channel(std::string_view line) {
  const Words w = split_words(line);
  return w.count > 0 && all_digits(w.word[0]) ? w.word[0] : std::string_view();
}

bool parse_squid_line(std::string_view line, SquidMode mode, SquidRequest* request,
                      std::string* error) {
  *request = SquidRequest{};
  const Words w = split_words(line);
  size_t first = 0;
  if (w.count > 0 && all_digits(w.word[0])) {
    request->channel = std::string(w.word[0]);
    first = 1;
  }
  const size_t fields = w.count - first;
  const std::string_view* f = w.word.data() + first;

  if (mode == SquidMode::acl) {
    // CLIENT URL [REFERRER [anything Squid appends, such as %DATA's "-"]]
    if (fields < 2) {
      *error = "expected: [CHANNEL] CLIENT URL [REFERRER]";
      return false;
    }
    // Squid escapes the blanks and quotes a value could hold but leaves a
    // URL's own %XX escapes alone, so the URL is judged as it came: decoding
    // it would judge a different URL than the one fetched.
    request->client = url_unescape(f[0]);
    request->url = std::string(f[1]);
    if (fields >= 3) request->referrer = value_or_none(f[2]);
    request->connect = authority_form(request->url);
  } else {
    // URL CLIENT/FQDN [USER [METHOD [KEY=VALUE ...]]]
    if (fields < 2) {
      *error = "expected: [CHANNEL] URL CLIENT/FQDN USER METHOD [KEY=VALUE ...]";
      return false;
    }
    request->url = std::string(f[0]);
    const std::string_view client = f[1].substr(0, f[1].find('/'));
    request->client = std::string(client);
    const bool has_method = fields >= 4 && f[3].find('=') == std::string_view::npos;
    request->connect = has_method ? f[3] == "CONNECT" : authority_form(request->url);
    constexpr std::string_view kReferer = "referer=";
    for (size_t i = 2; i < fields; ++i) {
      if (f[i].substr(0, kReferer.size()) == kReferer) {
        request->referrer = value_or_none(f[i].substr(kReferer.size()));
      }
    }
  }
  if (request->url.empty() || request->url == "-") {
    *error = "the request has no URL";
    return false;
  }
  request->addr = client_address(request->client);
  return true;
}

std::string url_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const int hi = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(text[i + 2]) : -1;
    if (lo < 0 || (hi == 0 && lo == 0)) {
      out += text[i];
      continue;
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string url_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    }
  }
  out += '"';
  return out;
}

}  // namespace vetter
