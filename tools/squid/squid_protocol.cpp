// Squid's helper request lines and reply values: see squid_protocol.h.
#include "squid_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "daemon_child.h"
#include "toolkit.h"

namespace vetter {

namespace {

constexpr size_t kMaxFields = 16;
constexpr size_t kMaxHostName = 253;

// The line's words; words past the last slot are dropped. In acl mode words
// are split at spaces only (Squid puts one between values, and its %/ quoting
// leaves a tab inside a value as it is) and their quoting is undone, as
// Squid's own word reader does: "..." groups, \n \r are LF and CR, and a
// backslash keeps the character after it. In rewrite mode the words are
// taken as they are, split at blanks.
struct Words {
  std::array<std::string, kMaxFields> word;
  size_t count = 0;
};

Words split_words(std::string_view line, bool unquote) {
  const std::string_view blanks = unquote ? " " : " \t";
  // Where a run of plain characters ends: outside quotes and inside them.
  const std::string_view stops = unquote ? " \"\\" : blanks;
  constexpr std::string_view kQuotedStops = "\"\\";
  Words w;
  size_t pos = 0;
  while (w.count < kMaxFields) {
    pos = line.find_first_not_of(blanks, pos);
    if (pos == std::string_view::npos) break;
    std::string& word = w.word[w.count++];
    bool quoted = false;
    while (pos < line.size()) {
      const size_t stop =
          std::min(line.size(), line.find_first_of(quoted ? kQuotedStops : stops, pos));
      word.append(line.substr(pos, stop - pos));
      pos = stop;
      if (pos == line.size() || (!quoted && blanks.find(line[pos]) != std::string_view::npos)) {
        break;  // the word's end
      }
      if (line[pos] == '"') {
        quoted = !quoted;
        ++pos;
        continue;
      }
      // A backslash: the character after it stands for itself, or for LF or CR.
      if (++pos == line.size()) {
        word += '\\';
        break;
      }
      const char c = line[pos++];
      word += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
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

// Sorts the client field and takes its IPv4 address where it has one.
void read_client(SquidRequest* request) {
  if (const std::optional<uint32_t> v4 = parse_ipv4(request->client)) {
    request->client_kind = SquidClient::ipv4;
    request->addr = *v4;
    return;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, request->client.c_str(), &v6) != 1) {
    request->client_kind = SquidClient::other;
  } else if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    request->client_kind = SquidClient::ipv4;
    std::memcpy(&request->addr, v6.s6_addr + 12, sizeof request->addr);
  } else {
    request->client_kind = SquidClient::ipv6;
  }
}

// A CONNECT's URL is the authority form HOST:PORT, without a scheme.
bool authority_form(std::string_view url) { return url.find("://") == std::string_view::npos; }

// ":PORT" of an authority HOST:PORT or [V6]:PORT, or "" when it names none.
std::string_view port_suffix(std::string_view authority) {
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos ||
      !all_digits(authority.substr(colon + 1))) {
    return {};
  }
  return authority.substr(colon);
}

// A CONNECT is judged by where Squid connects (its target) and by the name
// the server will answer for (its SNI): either could be what a list holds.
// The name is asked about on its own only when the engine reads it as
// another host than the target's.
void read_sni(SquidRequest* request, std::string_view sni_field) {
  request->sni = sni_host(value_or_none(sni_field));
  if (!request->connect || request->sni.empty()) return;
  std::string name_url = request->sni + std::string(port_suffix(request->url));
  const UrlHost target = url_host(request->url);
  if (url_host(name_url).host == target.host) return;
  request->sni_url = std::move(name_url);
  request->address_target = target.address;
}

}  // namespace

std::string_view line_channel(std::string_view line) {
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  const std::string_view first = line.substr(start, line.find_first_of(" \t", start) - start);
  return all_digits(first) ? first : std::string_view();
}

bool parse_squid_line(std::string_view line, SquidMode mode, SquidRequest* request,
                      std::string* error) {
  *request = SquidRequest{};
  const Words w = split_words(line, mode == SquidMode::acl);
  size_t first = 0;
  if (w.count > 0 && all_digits(w.word[0])) {
    request->channel = w.word[0];
    first = 1;
  }
  const size_t fields = w.count - first;
  const std::string* f = w.word.data() + first;

  if (mode == SquidMode::acl) {
    // CLIENT URL [REFERRER [SNI [anything Squid appends, such as %DATA's "-"]]]
    if (fields < 2) {
      *error = "expected: [CHANNEL] CLIENT URL [REFERRER [SNI]]";
      return false;
    }
    // The URL is judged as it came, its own %XX escapes and all: decoding
    // them would judge a different URL than the one fetched.
    request->client = url_unescape(f[0]);
    request->url = f[1];
    if (fields >= 3) request->referrer = value_or_none(f[2]);
    request->connect = authority_form(request->url);
    if (fields >= 4) read_sni(request, f[3]);
  } else {
    // URL CLIENT/FQDN [USER [METHOD [KEY=VALUE ...]]]
    if (fields < 2) {
      *error = "expected: [CHANNEL] URL CLIENT/FQDN USER METHOD [KEY=VALUE ...]";
      return false;
    }
    request->url = f[0];
    request->client = f[1].substr(0, f[1].find('/'));
    const bool has_method = fields >= 4 && f[3].find('=') == std::string::npos;
    request->connect = has_method ? f[3] == "CONNECT" : authority_form(request->url);
    constexpr std::string_view kReferer = "referer=";
    constexpr std::string_view kSni = "sni=";
    for (size_t i = 2; i < fields; ++i) {
      const std::string_view field = f[i];
      if (field.substr(0, kReferer.size()) == kReferer) {
        request->referrer = value_or_none(field.substr(kReferer.size()));
      } else if (field.substr(0, kSni.size()) == kSni) {
        read_sni(request, field.substr(kSni.size()));
      }
    }
  }
  if (request->url.empty() || request->url == "-") {
    *error = "the request has no URL";
    return false;
  }
  read_client(request);
  return true;
}

std::optional<uint32_t> policy_address(const SquidRequest& request, const SquidOptions& options) {
  switch (request.client_kind) {
    case SquidClient::ipv4:
      return request.addr;
    case SquidClient::ipv6:
      return options.ipv6_client;
    case SquidClient::other:
      break;
  }
  return std::nullopt;
}

std::string sni_host(std::string_view sni) {
  // The root's dot, however often written: the engine reads "a.example.."
  // as a.example too, so the name is judged the same, and never refused for
  // its dots (a CONNECT judged by its address instead could pass).
  while (!sni.empty() && sni.back() == '.') sni.remove_suffix(1);
  if (sni.empty() || sni.size() > kMaxHostName) return "";
  for (char c : sni) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return "";
  }
  return std::string(sni);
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

namespace {

// `text` with every byte `keep` refuses written as %XX.
template <typename Keep>
std::string percent_escaped(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string url_escape(std::string_view text) {
  return percent_escaped(text, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

std::string url_made_safe(std::string_view text) {
  return percent_escaped(text, [](unsigned char c) {
    return c > 0x20 && c < 0x7f &&
           std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
  });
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
