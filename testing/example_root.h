// The example configuration (examples/) laid out in a temporary VETTERD_ROOT
// of its own by scripts/example_root, as scripts/demo and the benchmarks lay
// theirs, with the example control list built by `vetter list build`.
// Removed with everything in it.
//
// The including test target defines VETTER_BIN and EXAMPLE_ROOT_SCRIPT.
#pragma once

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
    const std::string lay_out =
        std::string(EXAMPLE_ROOT_SCRIPT) + " --list " + VETTER_BIN + " " + path_;
    ok_ = std::system(lay_out.c_str()) == 0;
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
