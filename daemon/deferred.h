// The deferred sequence: what waits for the receive loop while, and after,
// the event script runs, in the order it happened.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/record.h"
#include "timer/timer.h"

namespace atmoam {

struct Core;

// What waits for the receive loop, in the order it happened: records that
// arrived while the event script ran and were not answered at once, timer
// expiries noted meanwhile, and what was still to be handled when the
// script started. The sequence starts in the room kept beside the loop
// (kDeferredFirst entries) and grows, doubling, into allocated memory as
// far as kDeferredMaxEntries; once it is empty again the allocation goes.
// Expiries: one per timer, as a pending signal, and room for them is
// always kept. Commands: never refused while memory lasts. Cells (every
// record that is not a command): at most kDeferredCells wait; past that,
// or when the memory to grow is not there, a cell is dropped, counted by
// its kind, and said after the script.
inline constexpr std::size_t kDeferredFirst = 256 + kTimerSlots;
inline constexpr std::size_t kDeferredCells = 16384;
inline constexpr std::size_t kDeferredMaxEntries = 32768;
// Kept free of cells: the expiries' room and some for commands.
inline constexpr std::size_t kDeferredCommandRoom = 64;
inline constexpr std::size_t kDeferredCellRoom = kTimerSlots + kDeferredCommandRoom;

// What an entry is, beside a record (0) and the expiry of a timer signal
// (its number).
inline constexpr int kAlarmJudgement = -1;  // the ends of alarm states, judged at at_ms
inline constexpr int kDeadEntry = -2;       // an expiry that will not run: skipped

// Set when it takes its place (no initialisers: hundreds of them).
struct DeferredEntry {
  int signo;            // 0: a record; kAlarmJudgement, kDeadEntry; else a timer signal
  uint32_t generation;  // of the expiry's timer when it took its place
  uint32_t conn;        // the key of the connection it concerns
  // A counters report or reset: the far-end requests of its connection
  // answered at once after it took its place; it is handled without them.
  uint32_t far_end_after;
  // An AIS or RDI cell: the cells of its kind, scope and connection that
  // came after it, less than an alarm's end apart, merged into it; the
  // newest came at last_ms.
  uint32_t more_cells;
  int64_t at_ms;  // when it came (monotonic)
  int64_t last_ms;
  OamRecord rec;
};

// Where the newest deferred alarm cell of a connection, scope and kind is.
struct AlarmMergeSlot {
  uint32_t key;  // 0: free
  uint32_t seq;  // of its entry; kNoMerge once something came between
};
inline constexpr std::size_t kAlarmMergeSlots = 16384;

// What was dropped since the last line about it, by kind.
struct DeferredDrops {
  uint32_t loopback = 0;  // loopback cells (responses, requests that had to wait)
  uint32_t alarm = 0;     // AIS and RDI cells
  uint32_t other = 0;     // any other cell
  uint32_t commands = 0;  // only when no memory was left
};

struct DeferredRecords {
  DeferredEntry first[kDeferredFirst];
  DeferredEntry* grown = nullptr;  // the allocated sequence, when it has grown
  std::size_t capacity = kDeferredFirst;
  std::size_t head = 0;
  uint32_t head_seq = 0;     // the sequence number of the oldest entry
  std::size_t count = 0;     // entries
  std::size_t records = 0;   // of which records
  std::size_t cells = 0;     // of which records that are not commands
  std::size_t counters = 0;  // of which counters reports and resets
  DeferredDrops dropped;
  // Allocated at the first deferred alarm cell, freed with the sequence.
  AlarmMergeSlot* merge = nullptr;
  std::size_t merge_used = 0;
};

// The key of the connection a record concerns (kNoConnection for none).
uint32_t record_connection(const OamRecord& rec);
// A record takes its place at the end; a cell past the bounds is dropped
// and counted.
void defer_record(Core& core, const OamRecord& rec);
// Expiries noted since the last look take their place behind what is
// deferred.
void defer_noted_expiries(Core& core);
// The expiries taken and not run yet take their place behind what is
// deferred, in their order.
void defer_waiting_expiries(Core& core);
// What deferred_concerns looks for.
enum class Concern {
  // Anything deferred, noted and not yet run, or running (the callback or
  // record that started the event script) that concerns the channel: a
  // far-end cell whose reading depends on the test state waits behind it,
  // so each connection keeps its order.
  kAnything,
  // A cell of the channel's connection deferred, or what is running (an
  // alarm cell that only holds its state is handled at once otherwise).
  kCells,
};
bool deferred_concerns(Core& core, uint32_t vpi, uint32_t vci, Concern what);
// A far-end request of vpi/vci answered at once: the counters reports and
// resets of its connection that wait are handled without it.
void note_far_end_answer(Core& core, uint32_t vpi, uint32_t vci);
// The lines about what was dropped since the last ones, if anything was.
void flush_deferred_drops(Core& core);
// Handles the oldest deferred record or expiry (core.deferred.count > 0).
void handle_deferred(Core& core);

}  // namespace atmoam
