// The string members of a JSON file such as the web platform's URL table,
// for the parser's tests: a flat walk that hands each member's name and its
// string value on in the order they are written. Members whose value is no
// string (null, true, numbers) are passed over, and nesting is not tracked;
// the URL table is an array of flat objects, which is all this reads.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace obrix {

namespace json_members {

// Appends `code` to `out` in UTF-8.
inline void append_utf8(uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The JSON string literal that opens at text[pos] (a '"'), decoded; pos ends
// past its closing quote.
inline std::string json_string(const std::string& text, size_t& pos) {
  std::string out;
  for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
    if (text[pos] != '\\' || pos + 1 >= text.size()) {
      out += text[pos];
      continue;
    }
    const char e = text[++pos];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        if (pos + 4 >= text.size()) break;
        uint32_t code = std::strtoul(text.substr(pos + 1, 4).c_str(), nullptr, 16);
        pos += 4;
        if (code >= 0xD800 && code < 0xDC00 && text.compare(pos + 1, 2, "\\u") == 0) {
          const uint32_t low = std::strtoul(text.substr(pos + 3, 4).c_str(), nullptr, 16);
          if (low >= 0xDC00 && low < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            pos += 6;
          }
        }
        append_utf8(code, out);
        break;
      }
      default:
        out += e;
        break;  // \" \\ \/
    }
  }
  ++pos;
  return out;
}

// Calls member(name, value) for every member of `text` whose value is a
// string; a string that is no member's value (an array element) is skipped.
template <typename Member>
void for_each_string_member(const std::string& text, Member member) {
  std::string name;
  for (size_t pos = 0; pos < text.size();) {
    if (text[pos] != '"') {
      if (text[pos] == ',' || text[pos] == '[' || text[pos] == '{') name.clear();
      ++pos;
      continue;
    }
    std::string s = json_string(text, pos);
    const size_t next = text.find_first_not_of(" \t\r\n", pos);
    if (next != std::string::npos && text[next] == ':') {
      name = std::move(s);
    } else if (!name.empty()) {
      member(name, s);
    }
  }
}

}  // namespace json_members

}  // namespace obrix
