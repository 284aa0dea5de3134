// Reads arbitrary bytes as an engine configuration file into a fresh service
// and checks what it left: a result of 0 or -1, a status text terminated
// inside its (small) buffer, the option set in place, every settings field
// and mail setting terminated within its size.
//
// The file names other files (control list, site, search and user file). So
// that every input stays fast and touches nothing of the machine, each "/"
// of the input is read as "_", and each run has as its working directory a
// scratch directory that holds only a directory called "ob.log": every name
// is relative to it, and the engine log cannot be opened there either (the
// debug key still runs its code).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "input_file.h"
#include "oblog.h"
#include "obrix.h"
#include "service.h"

using namespace obrix;

namespace {

// The scratch directory, made once; the caller's directory is kept open so
// each run can go back to it (libFuzzer reads and writes its corpus by
// relative names between runs).
struct ScratchDir {
  ScratchDir() {
    char dir[] = "/tmp/engine_config_fuzz_XXXXXX";
    home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0 || ::mkdtemp(dir) == nullptr) std::abort();
    path = dir;
    if (::mkdir((path + "/ob.log").c_str(), 0700) != 0) std::abort();
  }
  ~ScratchDir() {
    (void)::rmdir((path + "/ob.log").c_str());
    (void)::rmdir(path.c_str());
  }
  int home;
  std::string path;
};

const ScratchDir& scratch() {
  static const ScratchDir dir;
  return dir;
}

// The working directory is the scratch directory for the life of this object.
struct InScratch {
  InScratch() {
    if (::chdir(scratch().path.c_str()) != 0) std::abort();
  }
  ~InScratch() {
    if (::fchdir(scratch().home) != 0) std::abort();
  }
};

template <size_t N>
void check_field(const char (&field)[N]) {
  if (std::memchr(field, '\0', N) == nullptr) __builtin_trap();
}

void check_mail(const char* text) {
  if (text != nullptr && std::memchr(text, '\0', 1024) == nullptr) __builtin_trap();
}

void check_service(const OB_SERVICE* s) {
  if (s->options == nullptr || OB_TestThisControl(s->options, OB_CONTROL_IPADDR) == OBERRNULL) {
    __builtin_trap();
  }
  const ServiceSettings& t = s->settings;
  check_field(t.nt_log_text_file);
  check_field(t.nt_odbc_dsn);
  check_field(t.nt_odbc_table);
  check_field(t.nt_sql_user);
  check_field(t.nt_sql_pass);
  check_field(t.nt_report_dir);
  check_field(t.ftp_site);
  check_field(t.ftp_username);
  check_field(t.ftp_passwd);
  check_field(t.ftp_path);
  check_field(t.control_file);
  if (t.ftp_mode < 0 || t.ftp_mode > 2 || t.log_option < 0 || t.log_option > 3) __builtin_trap();
  check_mail(s->primary_email);
  check_mail(s->secondary_email);
  check_mail(s->from_email);
  check_mail(s->mail_server);
}

}  // namespace

// A crash found while the scratch directory is current would leave its
// input there: unless told otherwise, artifacts go to the starting directory.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "-artifact_prefix=", 17) == 0) return 0;
  }
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return 0;
  static std::string flag = std::string("-artifact_prefix=") + cwd + "/";
  static std::vector<char*> args((*argv), (*argv) + *argc);
  args.insert(args.begin() + 1, flag.data());
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> text(data, data + size);
  std::replace(text.begin(), text.end(), uint8_t{'/'}, uint8_t{'_'});
  const char* path = input_as_file(text.data(), text.size()).c_str();

  InScratch in_scratch;
  OB_SERVICE* service = OB_Init();
  if (service == nullptr) std::abort();
  char status[48];
  std::memset(status, 'Z', sizeof status);
  const int32_t result = OB_ProcessConfigFile(service, path, status, sizeof status);
  if (result != 0 && result != -1) __builtin_trap();
  if (std::memchr(status, '\0', sizeof status) == nullptr) __builtin_trap();
  check_service(service);
  OB_FreeService(service);
  close_engine_log();
  g_engine_log_on = 0;
  return 0;
}
