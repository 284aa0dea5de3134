// The daemon's threads and the locks between them.
//
// The main thread alone reads stdin: it waits for input, frames request
// records in its 32768-byte buffer, and starts one detached worker per
// record. It also answers records it can refuse by itself (malformed ones, and
// every record while the engine's configuration has failed), and it runs the
// engine reload that SIGHUP asks for: the signal handler only sets a flag, and
// the main thread looks at it each time its wait for input returns. SIGHUP is
// unblocked only inside that wait, so the signal always lands there and never
// interrupts a worker.
//
// A worker owns its request copy, asks the engine for a verdict and the URL's
// categories, writes its 20-byte answer and ends. Answers therefore leave in
// the order workers finish; the request's id ties them together. For its
// verdict and categorisation a worker holds an EngineLease (glue.h): a counted
// hold on the engine service, so a reload swaps in a new service without
// waiting for workers and the old one goes with the last lease.
//
// Locks, in the order they may be taken (a lock is never taken while a lock
// later in this list is held):
//   g_send_lk     one whole answer on stdout at a time, with its trace dump
//   g_ob_lk       one engine filter call at a time, and the whole of a reload
//                 (never held together with g_send_lk; declared in glue.h)
//   g_engine_lk   the current engine pointer, held only to copy or swap it
//   g_trace_lock  the trace file and its state; always taken last
#pragma once

#include "thread_annotations.h"

namespace vetter {

// Guards stdout: one answer record (and its trace dump) at a time.
extern Mutex g_send_lk;

// Guards the trace stream, mask, time prefix and remembered date. Taken last.
extern Mutex g_trace_lock;

}  // namespace vetter
