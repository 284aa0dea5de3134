// The example configuration (examples/) laid out in a temporary VETTERD_ROOT
// of its own, with the example control list built by `vetter list build`, as
// scripts/demo does. Removed with everything in it.
//
// The including test target defines VETTER_BIN and EXAMPLES_DIR.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace vetter {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ExampleRoot {
 public:
  static constexpr char kEngineConfig[] = "/opt/pelu/obrix/obrix.config";

  ExampleRoot() {
    char tmpl[] = "/tmp/vetterd_root_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    path_ = tmpl;
    for (const char* d : {"/var", "/var/log", "/var/run", "/etc", "/etc/obrix", "/opt", "/opt/pelu",
                          "/opt/pelu/dorna", "/opt/pelu/dorna/etc", "/opt/pelu/obrix"}) {
      mkdir((path_ + d).c_str(), 0755);
    }
    install("vetterd.conf", "/etc/vetterd.conf");
    install("obrix.config", kEngineConfig);
    install("dorna.conf", "/opt/pelu/dorna/etc/dorna.conf");
    for (const char* f : {"users.txt", "sites.txt", "search.txt"}) {
      install(f, std::string("/etc/obrix/") + f);
    }
    const std::string build = std::string(VETTER_BIN) + " list build -o " + path_ +
                              "/etc/obrix/control.list " + EXAMPLES_DIR +
                              "/control-list.txt 2>/dev/null";
    ok_ = std::system(build.c_str()) == 0;
  }
  ExampleRoot(const ExampleRoot&) = delete;
  ExampleRoot& operator=(const ExampleRoot&) = delete;
  ~ExampleRoot() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

  // False when the root could not be made or the list not built.
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  std::string daemon_conf() const { return path_ + "/etc/vetterd.conf"; }

  // Copies an example file into the root, with @ROOT@ filled in.
  void install(const std::string& example, const std::string& to) const {
    std::string text = read_file(std::string(EXAMPLES_DIR) + "/" + example);
    text = std::regex_replace(text, std::regex("@ROOT@"), path_);
    std::ofstream(path_ + to) << text;
  }
  // Replaces what matches `from` in the root's engine configuration.
  void edit_engine_config(const std::string& from, const std::string& to) const {
    std::string text = read_file(path_ + kEngineConfig);
    text = std::regex_replace(text, std::regex(from), to);
    std::ofstream(path_ + kEngineConfig) << text;
  }

 private:
  std::string path_;
  bool ok_ = false;
};

}  // namespace vetter
