// Notes on the lines the engine's readers take otherwise than as written: a
// line dropped, a value that does not parse, a rule read more widely than it
// says, a definition that replaces an earlier one.
//
// The readers go on doing exactly what their rules say whatever a note says:
// a note only tells. A host that wants to hear of them (the configuration
// check) installs a sink on the service before it reads the configuration;
// without one a note costs the test of a null pointer, and the daemon never
// installs one.
//
// Where a note points is kept on the service as the readers go: the file
// being read and its line last read. The configuration reader and the policy
// block reader share one file and so one count.
#pragma once

struct OB_SERVICE;

namespace obrix {

struct NoteSink {
  // Called once per note with the file, its line (1 for the first) and the
  // note in words; null: notes are not wanted.
  void (*sink)(void* context, const char* file, long line, const char* text) = nullptr;
  void* context = nullptr;
  const char* file = nullptr;  // the file being read
  long line = 0;               // its line last read
};

// While it lives, notes point into the file at `path`, counted from before
// its first line; then they point where they did before (the configuration
// file, after a file it names). Does nothing for a handle that is not a
// service's.
class NotesFile {
 public:
  NotesFile(OB_SERVICE* service, const char* path);
  ~NotesFile();
  NotesFile(const NotesFile&) = delete;
  NotesFile& operator=(const NotesFile&) = delete;

 private:
  NoteSink* notes_ = nullptr;
  const char* file_ = nullptr;
  long line_ = 0;
};

// One more line of the current file has been read. Like every notes
// function, it does nothing for a handle that is not a service's.
void ob_notes_line(OB_SERVICE* service);

// Whether anyone listens: a reader may skip work that only a note needs.
bool ob_notes_wanted(const OB_SERVICE* service);

// A note on the current line, or on line `line` of the current file.
__attribute__((format(printf, 2, 3))) void ob_note(OB_SERVICE* service, const char* format, ...);
__attribute__((format(printf, 3, 4))) void ob_note_at(OB_SERVICE* service, long line,
                                                      const char* format, ...);

}  // namespace obrix
