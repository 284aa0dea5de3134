// Notes on lines read otherwise than written: see notes.h.
#include "notes.h"

#include <cstdarg>
#include <cstdio>

#include "service.h"

namespace obrix {

namespace {

// A note is one line of text; a longer one is cut.
constexpr size_t kNoteSize = 512;

// Calls the sink without a null check, so callers must ask ob_notes_wanted first. The text is on
// the stack and gone once the sink returns.
void deliver(OB_SERVICE* service, long line, const char* format, va_list args) {
  char text[kNoteSize];
  std::vsnprintf(text, sizeof text, format, args);
  const NoteSink& notes = service->notes;
  notes.sink(notes.context, notes.file != nullptr ? notes.file : "", line, text);
}

}  // namespace

// Saves the outer file and line for the destructor to put back, so files read from within others
// can nest. The path is kept as a pointer and must outlive this object.
NotesFile::NotesFile(OB_SERVICE* service, const char* path) {
  if (ob_check_service_tag(service) != OBERROK) return;
  notes_ = &service->notes;
  file_ = notes_->file;
  line_ = notes_->line;
  notes_->file = path;
  notes_->line = 0;
}

NotesFile::~NotesFile() {
  if (notes_ == nullptr) return;
  notes_->file = file_;
  notes_->line = line_;
}

// Counting starts at 0, so call this once per line read, before any note on it.
void ob_notes_line(OB_SERVICE* service) {
  if (ob_check_service_tag(service) == OBERROK) ++service->notes.line;
}

bool ob_notes_wanted(const OB_SERVICE* service) {
  return ob_check_service_tag(service) == OBERROK && service->notes.sink != nullptr;
}

void ob_note(OB_SERVICE* service, const char* format, ...) {
  if (!ob_notes_wanted(service)) return;
  va_list args;
  va_start(args, format);
  deliver(service, service->notes.line, format, args);
  va_end(args);
}

// Leaves the running line count unchanged.
void ob_note_at(OB_SERVICE* service, long line, const char* format, ...) {
  if (!ob_notes_wanted(service)) return;
  va_list args;
  va_start(args, format);
  deliver(service, line, format, args);
  va_end(args);
}

}  // namespace obrix
