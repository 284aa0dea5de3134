// vetter-client's input: one request per line, read and checked in full before
// anything is sent, and each encoded once as a request record.
//
// Encoding every line once up front keeps the send loop free of allocation:
// the exchange copies a ready record and writes a fresh id into the copy, so a
// benchmark that repeats the input measures the daemon, not the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace vetter {

struct ClientRequest {
  size_t line = 0;  // 1-based line number in the input
  std::string url;
  std::string client;  // the client address in canonical dotted form
};

// The input's requests in input order, with their encoded records (id 0).
class RequestSet {
 public:
  void add(size_t line, std::string url, std::string client, uint32_t addr,
           std::string_view referrer);

  size_t size() const { return requests_.size(); }
  const ClientRequest& request(size_t i) const { return requests_[i]; }
  // The encoded request record of request i.
  std::string_view record(size_t i) const {
    return {records_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }

 private:
  std::vector<ClientRequest> requests_;
  std::vector<char> records_;       // every record, back to back
  std::vector<size_t> offsets_{0};  // record i is [offsets_[i], offsets_[i + 1])
};

struct InputDefaults {
  std::string client;  // canonical dotted form
  uint32_t addr = 0;   // network byte order
  std::string referrer;
};

// Reads every line of `in` into `set`. Returns false when any line is bad; then
// `errors` holds one message per bad line, each naming `input_name` and the line.
bool read_requests(std::istream& in, const std::string& input_name, const InputDefaults& defaults,
                   RequestSet* set, std::vector<std::string>* errors);

}  // namespace vetter
