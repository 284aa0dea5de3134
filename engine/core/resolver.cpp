// The system resolver, through the re-entrant calls.
#include "resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "text.h"

namespace obrix {

namespace {

class SystemResolver final : public Resolver {
 public:
  int reverse(uint32_t addr, char* name, size_t size) override {
    struct hostent entry;
    struct hostent* result = nullptr;
    // The strings and addresses that `entry` points to live in this buffer, so the name must be
    // copied out before returning.
    char buf[8192];
    int err = 0;
    int rc = gethostbyaddr_r(&addr, sizeof addr, AF_INET, &entry, buf, sizeof buf, &result, &err);
    // A call can return 0 and still leave `result` null. The fallback keeps a failure from
    // returning 0, which callers read as success.
    if (rc != 0 || result == nullptr) return err != 0 ? err : HOST_NOT_FOUND;
    copy_truncated(name, size, result->h_name != nullptr ? result->h_name : "");
    return 0;
  }
  int forward(const char* name, uint32_t* addr) override {
    struct hostent entry;
    struct hostent* result = nullptr;
    char buf[8192];
    int err = 0;
    int rc = gethostbyname_r(name, &entry, buf, sizeof buf, &result, &err);
    // An answer of another address family or with no address leaves `err` at 0, so it is reported
    // as HOST_NOT_FOUND.
    if (rc != 0 || result == nullptr || result->h_addrtype != AF_INET ||
        result->h_addr_list[0] == nullptr) {
      return err != 0 ? err : HOST_NOT_FOUND;
    }
    // Copies the four bytes as they stand, already in network order; `addr` is untouched on
    // failure.
    std::memcpy(addr, result->h_addr_list[0], sizeof *addr);
    return 0;
  }
  void pause_seconds(unsigned seconds) override { sleep(seconds); }
};

SystemResolver g_system;
// Null selects `g_system`.
std::atomic<Resolver*> g_current{nullptr};
Breaker g_lookup_breaker{kLookupsAtOnce};

}  // namespace

Resolver& ob_resolver() {
  // Acquire pairs with the release store in ob_set_resolver, so an installed resolver is seen
  // fully built.
  Resolver* r = g_current.load(std::memory_order_acquire);
  return r != nullptr ? *r : g_system;
}

void ob_set_resolver(Resolver* resolver) {
  g_lookup_breaker.reset();
  g_current.store(resolver, std::memory_order_release);
}

Breaker& ob_lookup_breaker() { return g_lookup_breaker; }

}  // namespace obrix
