// The reload thread.
#include "reload.h"

#include <system_error>

#include "config.h"
#include "trace.h"

namespace vetter {

Reloader::~Reloader() { finish(); }

void Reloader::start(bool failed) {
  done_.store(false);
  try {
    thread_ = std::thread([this, failed] {
      loaded_ = obrix_load(g_obrixconfig.c_str(), failed);
      done_.store(true, std::memory_order_release);
      waker_.wake();
    });
  } catch (const std::system_error& e) {
    // No thread for the load: load here, as a reload always did.
    trace(TR_ERROR, "(vetterd) reload thread: %s\n", e.what());
    loaded_ = obrix_load(g_obrixconfig.c_str(), failed);
    done_.store(true, std::memory_order_release);
  }
}

void Reloader::request(bool failed) {
  trace(TR_DEBUG, "(vetterd) control load\n");
  if (thread_.joinable() || done_.load(std::memory_order_acquire)) {
    again_ = true;
    return;
  }
  start(failed);
}

std::unique_ptr<Engine> Reloader::take() {
  if (thread_.joinable()) thread_.join();
  done_.store(false);
  std::unique_ptr<Engine> engine = std::move(loaded_);
  if (again_) {
    again_ = false;
    start(engine != nullptr && engine->failed);
  }
  return engine;
}

void Reloader::finish() {
  if (thread_.joinable()) thread_.join();
  loaded_.reset();
  done_.store(false);
  again_ = false;
}

}  // namespace vetter
