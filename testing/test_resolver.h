// A resolver for the engine's tests: it knows only the names it is given,
// never asks anyone and never sleeps, can answer "try again" first, and
// counts what it is asked. It is the engine's resolver for as long as it
// lives.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdint>
#include <map>
#include <string>

#include "resolver.h"
#include "text.h"

namespace obrix {

class TestResolver final : public Resolver {
 public:
  TestResolver() { ob_set_resolver(this); }
  ~TestResolver() override { ob_set_resolver(nullptr); }
  TestResolver(const TestResolver&) = delete;
  TestResolver& operator=(const TestResolver&) = delete;

  std::map<std::string, std::string> names;   // dotted address -> name
  std::map<std::string, uint32_t> addresses;  // name -> IPv4 address, network order
  int try_again = 0;  // reverse look-ups first answered TRY_AGAIN; -1: for ever
  int lookups = 0;    // reverse look-ups asked
  int forward_calls = 0;
  unsigned paused = 0;  // seconds waited between attempts

  int reverse(uint32_t addr, char* name, size_t size) override {
    ++lookups;
    if (try_again != 0) {
      if (try_again > 0) --try_again;
      return TRY_AGAIN;
    }
    char dotted[INET_ADDRSTRLEN];
    in_addr a{addr};
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    auto it = names.find(dotted);
    if (it == names.end()) return HOST_NOT_FOUND;
    copy_truncated(name, size, it->second);
    return 0;
  }
  int forward(const char* name, uint32_t* addr) override {
    ++forward_calls;
    auto it = addresses.find(name);
    if (it == addresses.end()) return HOST_NOT_FOUND;
    *addr = it->second;
    return 0;
  }
  void pause_seconds(unsigned seconds) override { paused += seconds; }
};

}  // namespace obrix
