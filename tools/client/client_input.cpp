// Reading vetter-client's input lines into encoded request records.
//
// A line is split on blanks and tabs (a carriage return from a file written
// on another system counts as a blank), so a URL never holds white space and
// the text and tsv outputs stay easy to split.
#include "client_input.h"

#include <arpa/inet.h>

#include <climits>
#include <optional>
#include <utility>

#include "daemon_child.h"

namespace vetter {

namespace {

constexpr std::string_view kBlanks = " \t\r\v\f";

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while ((pos = line.find_first_not_of(kBlanks, pos)) != std::string_view::npos) {
    size_t end = line.find_first_of(kBlanks, pos);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

std::string canonical_ipv4(uint32_t addr) {
  char buf[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = addr;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  out.append(text);
  out += '"';
  return out;
}

// Parses one input line's fields into `set`; returns an error message, or
// nothing when the line was added.
std::optional<std::string> add_line(const std::vector<std::string_view>& fields, size_t line,
                                    const InputDefaults& defaults, RequestSet* set) {
  if (fields.size() > 3) return "more than three fields (URL CLIENT REFERRER)";
  std::string client = defaults.client;
  uint32_t addr = defaults.addr;
  if (fields.size() >= 2) {
    auto parsed = parse_ipv4(std::string(fields[1]));
    if (!parsed) return "bad client address " + quoted(fields[1]);
    addr = *parsed;
    client = canonical_ipv4(addr);
  }
  std::string_view referrer = fields.size() == 3 ? fields[2] : defaults.referrer;
  // The record's length travels as a signed 32-bit number.
  if (fields[0].size() + referrer.size() + sizeof(ur_req) + 2 > INT32_MAX) {
    return "too long for a request record";
  }
  set->add(line, std::string(fields[0]), std::move(client), addr, referrer);
  return std::nullopt;
}

}  // namespace

void RequestSet::add(size_t line, std::string url, std::string client, uint32_t addr,
                     std::string_view referrer) {
  std::vector<char> record = encode_request(0, addr, url, referrer);
  records_.insert(records_.end(), record.begin(), record.end());
  offsets_.push_back(records_.size());
  requests_.push_back({line, std::move(url), std::move(client)});
}

bool read_requests(std::istream& in, const std::string& input_name, const InputDefaults& defaults,
                   RequestSet* set, std::vector<std::string>* errors) {
  std::string text;
  size_t line = 0;
  while (std::getline(in, text)) {
    ++line;
    auto fields = split_fields(text);
    if (fields.empty() || fields[0].front() == '#') continue;
    if (auto error = add_line(fields, line, defaults, set)) {
      errors->push_back(input_name + ", line " + std::to_string(line) + ": " + *error);
    }
  }
  if (in.bad()) errors->push_back(input_name + ": read error");
  return errors->empty();
}

}  // namespace vetter
