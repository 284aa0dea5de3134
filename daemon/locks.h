// The daemon's threads and the locks between them.
//
// The main thread alone reads stdin and writes stdout: it waits for input,
// frames request records, copies each into a free request slot and submits
// it to the worker pool (pool.h), answers by itself the records it can
// refuse or that need no engine, and writes all answers that are ready
// together (answers.h). It also swaps in the engine that a reload built: the
// SIGHUP handler only sets a flag, which the main thread reads after each
// wait and each read, and the load itself runs on a thread of its own
// (reload.h) while the current engine keeps answering.
//
// Workers, started once, judge requests with the engine they were read
// with: a loaded engine is never changed while it serves, so no lock is held
// over a verdict. The main thread counts the requests in flight per engine
// and releases a replaced engine once its last request is answered.
//
// With a statistics file configured, a thread of its own (stats.h) reads
// the counters the main thread keeps and writes the file; it takes no lock,
// and the main thread only loads and stores its counters.
//
// Nothing a request passes through takes a lock shared by all requests: the
// queue and the answered stack are lock-free, the parking lock is taken only
// by a worker that parks, by the main thread when it wakes one, and around
// the requests a worker hands back before it waits on the network, and the
// trace lock only to write a line the mask lets out (or to open a new day's
// file). The engine's own locks are taken on the way only where
// docs/ARCHITECTURE.md ("The path of a request") says: the category server's
// for a question to it, the display names' by a worker's first category
// text, the engine log's when that log is on.
//
// Locks, in the order they may be taken (a lock is never taken while a lock
// later in this list is held):
//   park_lock_    the pool's parked workers; a member of the pool, declared
//                 beside the counts it guards (pool.h)
//   g_trace_lock  the trace file and its state; always taken last, and only
//                 when the mask lets a line out
// The engine's locks (the category server's, the engine log's and the
// display names') are its own, declared beside what
// they guard with the same Mutex types (engine/core/thread_annotations.h),
// and taken and released within one engine call; none is held while the
// engine calls the daemon's wait routine, which takes park_lock_.
#pragma once

#include "thread_annotations.h"

namespace vetter {

// The engine's lock types (namespace obrix), the daemon's too.
using obrix::Mutex;
using obrix::MutexLock;

// Guards the trace stream, mask, time prefix and remembered date. Taken last.
extern Mutex g_trace_lock;

}  // namespace vetter
