#pragma once
// The one interface through which the ledgers use the memory the program
// keeps and reuses: what a reading, a change and the state kept between
// requests are built in, how they are let go of, and the budget they all
// count against. The ledgers name only what is here; how it is done (whole
// mappings for large blocks, pages faulted in ahead, the thread that takes
// values apart, the budget's order of letting go) lives behind it, in
// platform/large_blocks.h, platform/memory_budget.h and json_arena.h.
//
//   ReusedBuffer buffer;                       // a file's bytes, in memory used before
//   read_store_bytes_into(path, buffer.text(), env);
//   JsonStorage values = new_json_storage();   // a record's values
//   trim_json_storage(values);                 // built once: holds what it took
//   SharedText text = shared_json_text(status, "events");  // kept, shared by every answer
//   drop_later(std::move(old_statuses));       // taken apart off the request
//   memory_budget().keep(keeper, entry, bytes); // counted against the one budget

#include <cstddef>
#include <string_view>

#include "marrowkit/core/text_pieces.h"
#include "marrowkit/platform/large_blocks.h"
#include "marrowkit/platform/memory_budget.h"
#include "marrowkit/storage/json_arena.h"
#include "marrowkit/storage/json_text.h"

namespace marrowkit::storage {

// A string whose memory is reused from one large read or write to the next,
// taken back emptied when it goes (platform::LentBuffer).
using ReusedBuffer = platform::LentBuffer;

// The one budget (platform/memory_budget.h).
using platform::MemoryBudget;
using platform::memory_budget;

}  // namespace marrowkit::storage
