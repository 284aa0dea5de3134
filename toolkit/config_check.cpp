// Checking an engine configuration: the engine loads it, the files it names
// included, exactly as the daemon does, with a sink for the notes its readers
// make on lines they take otherwise than written. The readers themselves say
// what is odd, so the check can never read a file differently from the
// engine; all this unit adds is the gathering.
#include <new>

#include "notes.h"
#include "obrix.h"
#include "service.h"
#include "toolkit.h"

using namespace obrix;

namespace vetter {
namespace {

struct ServiceOwner {
  void operator()(OB_SERVICE* service) const { (void)OB_FreeService(service); }
};

void gather(void* context, const char* file, long line, const char* text) {
  try {
    static_cast<std::vector<ConfigNote>*>(context)->push_back({file, line, text});
  } catch (const std::bad_alloc&) {
    // The engine calls this inside its noexcept entry points: a note that
    // finds no memory is lost rather than ending the check.
  }
}

}  // namespace

ConfigCheck check_engine_config(const std::string& path) {
  ConfigCheck check;
  std::unique_ptr<OB_SERVICE, ServiceOwner> service(OB_Init());
  if (!service) {
    check.status = "out of memory";
    return check;
  }
  service->notes.sink = gather;
  service->notes.context = &check.notes;
  char status[1024] = "";
  check.loaded = OB_ProcessConfigFile(service.get(), path.c_str(), status, sizeof status) == 0;
  check.status = status;
  return check;
}

}  // namespace vetter
