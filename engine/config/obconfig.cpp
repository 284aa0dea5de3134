// The engine configuration file ("obconfig"): brings a new service from empty
// to ready, and the small setters the file uses.
//
// The file is read line by line. A line's first word is its key; the value
// is read from the line text that follows the key's length counted from the
// start of the line, so a key must begin in the first column: an indented key
// is still recognised, but its value is read from the middle of the key and
// comes out empty, unchanged or wrong. Values come in three forms: a word, a
// quoted text (up to the closing quote or the line's end), and a category
// code followed by a quoted text. Nothing a line says stops the reading:
// unknown keys are logged, malformed values read as empty or unchanged.
//
// After the file, the files it names are loaded in a fixed order: control
// list, site file, search file, user file. The first that fails ends the
// start-up with -1; whatever was done before it stays in the service. Each
// step's outcome is appended to the caller's status text, always bounded by
// its size.
//
// The two passwords the file may hold are stored but never logged.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include "category.h"
#include "linereader.h"
#include "merged_policies.h"
#include "notes.h"
#include "obconfig.h"
#include "obext.h"
#include "oblog.h"
#include "obmessage.h"
#include "obpolicyblock.h"
#include "service.h"
#include "text.h"

namespace obrix {

namespace {

constexpr char kUnit[] = "obconfig";

constexpr size_t kLineSize = 1024;  // 1023 characters and a terminator
constexpr size_t kMailSize = 1024;  // each mail setting's block

std::string_view first_word(std::string_view rest) { return next_word(rest); }

// Optional blanks, a double quote, then the text up to the next quote or the
// line's end. Nothing when the opening quote is missing.
std::optional<std::string_view> quoted(std::string_view rest) {
  return next_quoted(rest, Unclosed::kRunsToEnd);
}

std::string_view quoted_or_empty(std::string_view rest) {
  return quoted(rest).value_or(rest.substr(rest.size()));
}

// A value as a terminated text for the other units' entry points.
struct Text {
  explicit Text(std::string_view value) { copy_truncated(text, value); }
  char text[kLineSize];
};

// The number a keyword stands for (any case), or `otherwise`.
struct Keyword {
  std::string_view word;
  int32_t number;
};
int32_t keyword_number(std::string_view word, std::initializer_list<Keyword> keywords,
                       int32_t otherwise) {
  for (const Keyword& k : keywords) {
    if (equals_nocase(word, k.word)) return k.number;
  }
  return otherwise;
}

// Appends `text` to the status text, cut at its size.
void append_status(char* status, size_t size, std::string_view text) {
  if (status == nullptr || size == 0) return;
  const size_t used = strnlen(status, size - 1);
  copy_truncated(status + used, size - used, text);
}

// What the reading of the file gathers for the start-up steps.
struct Reading {
  OB_SERVICE* service;
  std::FILE* file;
  char control_path[kLineSize] = "";
  char site_path[kLineSize] = "";
  char search_path[kLineSize] = "";
  char user_path[kLineSize] = "";
};

// A file-path key: a line without the opening quote keeps the earlier path.
void take_path(Reading& r, char (&path)[kLineSize], std::string_view value) {
  if (const auto text = quoted(value)) {
    copy_truncated(path, *text);
  } else {
    ob_note(r.service, "the path is not in double quotes: the line is ignored");
  }
  log_detail_text("OB_ProcessConfig: File= ", path);
}

// A category code of a "code" "text" line: one the table does not know
// leaves the line without effect.
void check_code(Reading& r, const char* code) {
  if (ob_category_index(code) < 0) {
    ob_note(r.service, "\"%s\" is no category code: the line is ignored", code);
  }
}

// A word into a fixed settings field, logged under `label` when there is one.
template <size_t N>
void store_word(char (&field)[N], std::string_view value, const char* label) {
  copy_truncated(field, first_word(value));
  if (label != nullptr) log_detail_text(label, field);
}

// "code" "text": the category code and the quoted text after it.
struct CodeAndText {
  explicit CodeAndText(std::string_view value)
      : code(next_word(value)), text(quoted_or_empty(value)) {}
  Text code, text;
};

constexpr char kCategoryNameKey[] = "categoryname";

// A "categoryname" value: the category with that code takes the quoted name.
void rename_category(std::string_view value, Reading* r = nullptr) {
  const CodeAndText name(value);
  if (r != nullptr) check_code(*r, name.code.text);
  (void)change_category_name(name.code.text, name.text.text);
  log_detail_text("Change cat name: ", name.code.text);
  log_detail_text("New Name = ", name.text.text);
}

void message(Reading& r, std::string_view value, int kind, const char* label) {
  const CodeAndText m(value);
  check_code(r, m.code.text);
  (void)set_messages(r.service, m.code.text, m.text.text, kind);
  log_detail_text(label, m.text.text);
}

void mail(Reading& r, std::string_view value, void (*setter)(OB_SERVICE*, const char*),
          char* OB_SERVICE::*setting, const char* label) {
  const Text word(first_word(value));
  setter(r.service, word.text);
  if (r.service->*setting != nullptr) log_detail_text(label, r.service->*setting);
}

using Apply = void (*)(Reading&, std::string_view key, std::string_view value);
struct Key {
  std::string_view name;
  Apply apply;
};

// Every key the file may hold; any other is logged as unknown.
constexpr Key kKeys[] = {
    {"controlfile",
     [](Reading& r, std::string_view, std::string_view value) {
       take_path(r, r.control_path, value);
       copy_truncated(r.service->settings.control_file, r.control_path);
     }},
    {"sitefile", [](Reading& r, std::string_view,
                    std::string_view value) { take_path(r, r.site_path, value); }},
    {"searchfile", [](Reading& r, std::string_view,
                      std::string_view value) { take_path(r, r.search_path, value); }},
    {"userfile", [](Reading& r, std::string_view,
                    std::string_view value) { take_path(r, r.user_path, value); }},
    {"start_policy",
     [](Reading& r, std::string_view key, std::string_view) {
       const Text written(key);
       log_detail_text("OB_ProcessConfig: parm= ", written.text);
       // A block cut off by the end of the file is dropped by the block
       // reader; the reading of keys simply ends with the file.
       (void)parse_policy_info(r.file, r.service);
     }},
    {"err_message",
     [](Reading& r, std::string_view, std::string_view value) {
       message(r, value, kMessageBlock, "OB_ProcessConfig: obmsg= ");
     }},
    {"err_url",
     [](Reading& r, std::string_view, std::string_view value) {
       message(r, value, kMessageBlockUrl, "OB_ProcessConfig: obmsg= ");
     }},
    {"coach_message",
     [](Reading& r, std::string_view, std::string_view value) {
       message(r, value, kMessageCoach, "OB_ProcessConfig: coach_msg= ");
     }},
    {"dotteddecimal",
     [](Reading& r, std::string_view, std::string_view value) {
       const Text word(first_word(value));
       const bool allow = equals_nocase(word.text, "allow");
       const bool lookup = equals_nocase(word.text, "lookup");
       // Any other word leaves address URLs refused.
       if (!allow && !lookup) return;
       (void)OB_ClearThisControl(r.service->options, OB_CONTROL_IPADDR);
       if (lookup) r.service->dns_switch = 1;
       log_detail_text("OB_ProcessConfig: DDD = ", word.text);
     }},
    {"lookup_failure_default",
     [](Reading& r, std::string_view, std::string_view value) {
       const Text word(first_word(value));
       r.service->lookup_failure_default = equals_nocase(word.text, "allow") ? 0 : 1;
       log_detail_text("OB_ProcessConfig: lookup_failure_default= ", word.text);
     }},
    {"log_option",
     [](Reading& r, std::string_view, std::string_view value) {
       r.service->settings.log_option = keyword_number(
           first_word(value), {{"all_categorized", 2}, {"restricted", 1}, {"nt_all", 3}}, 0);
     }},
    {"nt_log_type",
     [](Reading& r, std::string_view, std::string_view value) {
       int32_t& type = r.service->settings.nt_log_type;
       type = keyword_number(first_word(value), {{"text", 0}, {"mssql", 2}, {"access", 3}}, type);
       log_detail_decimal("NT Type: ", type);
     }},
    {"nt_log_text_file",
     [](Reading& r, std::string_view, std::string_view value) {
       copy_truncated(r.service->settings.nt_log_text_file, quoted_or_empty(value));
       log_detail_text("NT Text File: ", r.service->settings.nt_log_text_file);
     }},
    {"nt_odbc_dsn",
     [](Reading& r, std::string_view, std::string_view value) {
       store_word(r.service->settings.nt_odbc_dsn, value, "NT ODBC DSN: ");
     }},
    {"nt_odbc_table",
     [](Reading& r, std::string_view, std::string_view value) {
       store_word(r.service->settings.nt_odbc_table, value, "NT ODBC TABLE: ");
     }},
    {"nt_sql_user",
     [](Reading& r, std::string_view, std::string_view value) {
       store_word(r.service->settings.nt_sql_user, value, "NT SQL USER: ");
     }},
    {"nt_sql_pass",
     [](Reading& r, std::string_view, std::string_view value) {
       store_word(r.service->settings.nt_sql_pass, value, nullptr);
       log_detail("NT SQL PASS: ");  // a password is never written to the log
     }},
    {"nt_report_dir",
     [](Reading& r, std::string_view, std::string_view value) {
       copy_truncated(r.service->settings.nt_report_dir, quoted_or_empty(value));
       log_detail_text("NT REPORT DIR: ", r.service->settings.nt_report_dir);
     }},
    {"nt_useUsernames",
     [](Reading& r, std::string_view, std::string_view value) {
       r.service->settings.nt_use_usernames = keyword_number(first_word(value), {{"on", 1}}, 0);
       log_detail_decimal("NT USERNAMES = ", r.service->settings.nt_use_usernames);
     }},
    {kCategoryNameKey,
     [](Reading& r, std::string_view, std::string_view value) { rename_category(value, &r); }},
    {"primary_email",
     [](Reading& r, std::string_view, std::string_view value) {
       mail(r, value, OB_SetPrimaryEmail, &OB_SERVICE::primary_email, "Primary Email = ");
     }},
    {"secondary_email",
     [](Reading& r, std::string_view, std::string_view value) {
       mail(r, value, OB_SetSecondaryEmail, &OB_SERVICE::secondary_email, "Secondary Email = ");
     }},
    {"from_email",
     [](Reading& r, std::string_view, std::string_view value) {
       mail(r, value, OB_SetFromEmail, &OB_SERVICE::from_email, "From Email = ");
     }},
    {"mail_server",
     [](Reading& r, std::string_view, std::string_view value) {
       mail(r, value, OB_SetMailServer, &OB_SERVICE::mail_server, "Mail Server = ");
     }},
    {"ftp_mode",
     [](Reading& r, std::string_view, std::string_view value) {
       r.service->settings.ftp_mode =
           keyword_number(first_word(value), {{"incremental", 0}, {"full", 1}}, 2);
       log_detail_decimal("FTP Mode = ", r.service->settings.ftp_mode);
     }},
    {"ftp_site",
     [](Reading& r, std::string_view, std::string_view value) {
       store_word(r.service->settings.ftp_site, value, nullptr);
     }},
    {"ftp_username",
     [](Reading& r, std::string_view, std::string_view value) {
       store_word(r.service->settings.ftp_username, value, nullptr);
     }},
    {"ftp_passwd",
     [](Reading& r, std::string_view, std::string_view value) {
       store_word(r.service->settings.ftp_passwd, value, nullptr);
     }},
    {"ftp_path",
     [](Reading& r, std::string_view, std::string_view value) {
       copy_truncated(r.service->settings.ftp_path, quoted_or_empty(value));
     }},
    {"debug",
     [](Reading&, std::string_view, std::string_view value) {
       const bool on = equals_nocase(first_word(value), "on");
       g_engine_log_on = on ? 1 : 0;
       if (on) open_engine_log();
       log_detail_decimal("GLOBAL LOG FLAG = ", g_engine_log_on);
     }},
    {"control_list_access",
     [](Reading& r, std::string_view, std::string_view value) {
       // Disk, the other choice, is made after the file unless memory was chosen.
       if (equals_nocase(first_word(value), "memory")) OB_SetCLAccess(r.service, 1);
     }},
};

void process_line(Reading& r, std::string_view line) {
  std::string_view rest = line;
  const std::string_view key = next_word(rest);
  if (!key.empty() && key.front() == '#') return;
  // The value is read from the key's length counted from the start of the
  // line, not from where the key ends: see the note at the top of the file.
  const std::string_view value = line.substr(key.size());
  for (const Key& k : kKeys) {
    if (equals_nocase(key, k.name)) {
      if (key.data() != line.data()) {
        ob_note(r.service, "\"%.*s\" does not begin in the first column: its value is misread",
                static_cast<int>(key.size()), key.data());
      }
      k.apply(r, key, value);
      return;
    }
  }
  const Text unknown(key);
  log_detail_text("Unknown parameter: ", unknown.text);
  if (!key.empty()) ob_note(r.service, "unknown key \"%s\": the line is ignored", unknown.text);
}

// The files the configuration names, in their fixed order. OBERROK when the
// engine is ready, else the code of the step that failed.
// The step on `path` failed with `rc`: the file is kept for the host to name.
OB_RC failed_on(OB_SERVICE* service, const char* path, OB_RC rc) {
  copy_truncated(service->failed_file, std::string_view(path != nullptr ? path : ""));
  return rc;
}

[[nodiscard]] OB_RC start_up(const Reading& r, char* status, size_t status_size) {
  OB_SERVICE* service = r.service;
  if (service->cl_access_flag == 0) OB_SetCLAccess(service, 0);
  if (status != nullptr) copy_truncated(status, status_size, "Obrix init: ");

  const OB_RC loaded = OB_LoadControlList(service, nullptr, r.control_path);
  if (loaded == OBERROPEN) {
    log_detail_text("OB_LoadControlList = ", "Unable to open Control List");
    append_status(status, status_size, "ERROR: Unable to open Control File.");
    return failed_on(service, r.control_path, loaded);
  }
  if (loaded != OBERROK) {
    log_detail_text("OB_LoadControlList = ", "Unable to Load Control List");
    append_status(status, status_size, "Error: Unable to Load Control List");
    return failed_on(service, r.control_path, loaded);
  }

  if (r.site_path[0] != '\0') {
    log_detail_text("Obrix init: Site List is", r.site_path);
    const OB_RC site = OB_ProcessSiteFile(service, r.site_path);
    if (site == OBERROPEN) {
      append_status(status, status_size, "Error: Unable to load Site File!");
      return failed_on(service, r.site_path, site);
    }
    if (site == OBERRINVURL) {
      append_status(status, status_size,
                    "Warning: There was at least 1 invalid url in the site.txt file. ");
    }
  } else {
    log_detail_text("Obrix init: Site File is", "Not Specified");
  }

  if (r.search_path[0] != '\0') {
    log_detail_text("Obrix init: Search File is", r.search_path);
    (void)OB_SetThisControl(service->options, OB_CONTROL_SEARCH);
    if (OB_ProcessSearchFile(service, r.search_path, status, status_size) != 1) {
      append_status(status, status_size, "Error: Unable to load Search File!");
      return failed_on(service, r.search_path, OBERRINVALID);
    }
  } else {
    log_detail_text("Obrix init: Search File is", "Not Specified");
  }

  if (r.user_path[0] != '\0') {
    log_detail_text("Obrix init: User File is", r.user_path);
    if (OB_ProcessUserFile(service, r.user_path, status, status_size) != 0) {
      append_status(status, status_size, "Error: Unable to load User File!");
      return failed_on(service, r.user_path, OBERRINVALID);
    }
  } else {
    log_detail_text("Obrix init: User File is", "Not Specified");
  }

  append_status(status, status_size, "Obrix initialized.");
  return OBERROK;
}

[[nodiscard]] OB_RC process_config_file(OB_SERVICE* service, const char* path, char* status,
                                        size_t status_size) {
  // A service is configured once; a set left by an earlier pass is not leaked.
  if (service->options != nullptr) (void)OB_FreeTypes(service->options);
  service->options = OB_AllocateTypes();
  // Without its option set the engine would let address URLs through
  // unchecked, so a service that cannot have one is not ready.
  if (service->options == nullptr) return OBERRNOSTORE;
  (void)OB_ClearTypes(service->options);
  service->failed_file[0] = '\0';
  g_engine_log_on = 0;
  (void)OB_SetThisControl(service->options, OB_CONTROL_IPADDR);

  UniqueFile file = ob_open_text(path);
  if (!file) {
    if (status != nullptr) {
      copy_truncated(status, status_size, "Obrix - Unable to open configuration file.");
    }
    return failed_on(service, path, OBERROPEN);
  }
  init_messages(service);

  Reading reading{service, file.get()};
  const NotesFile notes(service, path);
  char line[kLineSize];
  while (ob_read_line(file.get(), line)) {
    ob_notes_line(service);
    process_line(reading, line);
  }

  file.reset();
  set_default_messages(service);
  return start_up(reading, status, status_size);
}

// Mode 1: the list is read into memory. Any other: the engine's own
// mapped-file routines; when they cannot be installed, memory after all.
void set_cl_access(OB_SERVICE* service, int mode) {
  if (service->cl_access_flag == 1) return;  // the first choice stands
  if (mode == 1) {
    log_detail_text("control_list_access : ", "Using Memory");
    service->cl_access_flag = 1;
    return;
  }
  const OB_RC rc =
      OB_MappedFileRoutinesEx(service, &service->map_nodes, map_file_copy, unmap_file_copy);
  if (rc != OBERROK) {
    log_detail_decimal("Error: Memory Mapped setup Failed ", static_cast<int32_t>(rc));
    service->cl_access_flag = 0;
  } else {
    service->cl_access_flag = 1;
  }
  log_detail_text("control_list_access : ", "Using Disk");
}

// An absent or empty text changes nothing; otherwise the setting gets a new
// zero-filled block, or none when memory runs out.
void set_mail_text(char** setting, const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  std::free(*setting);
  *setting = static_cast<char*>(std::calloc(1, kMailSize));
  if (*setting != nullptr) {
    copy_truncated(*setting, kMailSize, std::string_view(text, strnlen(text, kMailSize - 1)));
  }
}

void mail_setter(const char* name, OB_SERVICE* service, char* OB_SERVICE::*setting,
                 const char* text) noexcept {
  const OB_RC rc = ob_check_service_tag(service);
  log_unit_line(kUnit, name);
  if (rc == OBERROK) set_mail_text(&(service->*setting), text);
  (void)ob_returned(kUnit, name, rc);
}

}  // namespace

OB_RC ob_read_category_names(const char* path) noexcept {
  UniqueFile file = ob_open_text(path);
  if (!file) return OBERROPEN;
  char line[kLineSize];
  while (ob_read_line(file.get(), line)) {
    const std::string_view text = line;
    const std::string_view key = first_word(text);
    if (equals_nocase(key, kCategoryNameKey)) rename_category(text.substr(key.size()));
  }
  return OBERROK;
}

}  // namespace obrix

using namespace obrix;

int32_t OB_ProcessConfigFile(OB_SERVICE* service, const char* path, char* status,
                             size_t status_size) OB_NOEXCEPT {
  OB_RC rc = ob_check_service_tag(service);
  log_unit_line(kUnit, "OB_ProcessConfigFile");
  if (rc == OBERROK) {
    const PolicyReading reading(service);
    rc = process_config_file(service, path, status, status_size);
  }
  return ob_returned(kUnit, "OB_ProcessConfigFile", rc) == OBERROK ? 0 : -1;
}

OB_RC OB_FailedFile(OB_SERVICE* service, char* path, size_t path_size) OB_NOEXCEPT {
  const OB_RC rc = ob_check_service_tag(service);
  if (path != nullptr && path_size > 0) {
    copy_truncated(path, path_size, rc == OBERROK ? service->failed_file : "");
  }
  return rc;
}

void OB_SetPrimaryEmail(OB_SERVICE* service, const char* text) OB_NOEXCEPT {
  mail_setter("OB_SetPrimaryEmail", service, &OB_SERVICE::primary_email, text);
}

void OB_SetSecondaryEmail(OB_SERVICE* service, const char* text) OB_NOEXCEPT {
  mail_setter("OB_SetSecondaryEmail", service, &OB_SERVICE::secondary_email, text);
}

void OB_SetFromEmail(OB_SERVICE* service, const char* text) OB_NOEXCEPT {
  mail_setter("OB_SetFromEmail", service, &OB_SERVICE::from_email, text);
}

void OB_SetMailServer(OB_SERVICE* service, const char* text) OB_NOEXCEPT {
  mail_setter("OB_SetMailServer", service, &OB_SERVICE::mail_server, text);
}

void OB_SetCLAccess(OB_SERVICE* service, int mode) OB_NOEXCEPT {
  const OB_RC rc = ob_check_service_tag(service);
  log_unit_line(kUnit, "OB_SetCLAccess");
  if (rc == OBERROK) set_cl_access(service, mode);
  (void)ob_returned(kUnit, "OB_SetCLAccess", rc);
}

void OB_SetCLAccessFlag(OB_SERVICE* service, int flag) OB_NOEXCEPT {
  const OB_RC rc = ob_check_service_tag(service);
  log_unit_line(kUnit, "OB_SetCLAccessFlag");
  if (rc == OBERROK) service->cl_access_flag = flag;
  (void)ob_returned(kUnit, "OB_SetCLAccessFlag", rc);
}
