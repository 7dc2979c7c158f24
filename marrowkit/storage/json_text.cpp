#include "marrowkit/storage/json_text.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "marrowkit/platform/in_turn.h"
#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/large_blocks.h"

namespace marrowkit { using namespace core; using namespace platform; }

namespace marrowkit::storage {

namespace {

// Members in their own order.
constexpr JsonWriteOptions UNSORTED{.sort_keys = false};

// A long list is written in runs of a few items, which a few threads take in
// turn (a long history's later events are the larger ones, so equal shares
// of the list would leave one thread with most of the text). Each thread
// appends its runs to a reused buffer of its own, memory used before, given
// room ahead in large steps. Once every run is written, the place of the
// whole text is taken and the runs are copied into it, a few at once.
constexpr std::size_t RUNS_PER_THREAD = 8;
constexpr std::size_t RUN_HELPERS = 2;

struct Run {
  std::size_t writer = 0;        // whose buffer it is in
  std::size_t from = 0, to = 0;  // its bytes there
  std::size_t at = 0;            // its place in the whole text
};

// The room a buffer is given before a run when it has less than twice the
// largest run so far (and a little) left.
void room_for_run(std::string& buffer, std::size_t largest) {
  const std::size_t wanted = 2 * largest + (std::size_t{64} << 10);
  if (buffer.capacity() - buffer.size() >= wanted) return;
  buffer.reserve(std::max(2 * buffer.capacity(), buffer.size() + 4 * largest + (std::size_t{1} << 20)));
}

SharedText text_in_runs(const boost::json::object& object, const boost::json::value* long_list) {
  const boost::json::array& list = long_list->get_array();
  const std::size_t per_run = std::max<std::size_t>(1, list.size() / ((RUN_HELPERS + 1) * RUNS_PER_THREAD));
  const std::size_t run_count = (list.size() + per_run - 1) / per_run;
  std::vector<Run> runs(run_count);
  std::vector<LentBuffer> buffers(RUN_HELPERS + 1);
  std::vector<std::size_t> largest(RUN_HELPERS + 1, 0);  // each buffer's largest run so far
  run_in_turn_by_thread(run_count, RUN_HELPERS, [&](std::size_t run, std::size_t writer) {
    std::string& buffer = buffers[writer].text();
    room_for_run(buffer, largest[writer]);
    const std::size_t from = run * per_run, to = std::min(list.size(), from + per_run);
    const std::size_t start = buffer.size();
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) buffer.push_back(',');
      write_json_into(buffer, list[i], UNSORTED);
    }
    runs[run] = Run{writer, start, buffer.size(), 0};
    largest[writer] = std::max(largest[writer], buffer.size() - start);
  });
  // `head` ends with the list's key, `tail` starts after the list.
  std::string head = "{", tail;
  bool first = true, after = false;
  for (const auto& member : object) {
    std::string& into = after ? tail : head;
    if (!first) into.push_back(',');
    first = false;
    write_json_into(into, boost::json::value(member.key()), UNSORTED);
    into.push_back(':');
    if (&member.value() == long_list)
      after = true;
    else
      write_json_into(into, member.value(), UNSORTED);
  }
  tail.push_back('}');
  // The place of the whole text, its own bytes put in.
  std::size_t at = head.size() + 1;
  for (std::size_t i = 0; i < run_count; ++i) {
    if (i > 0) ++at;  // a comma
    runs[i].at = at;
    at += runs[i].to - runs[i].from;
  }
  TextRoom room = text_room(at + 1 + tail.size());
  std::memcpy(room.data, head.data(), head.size());
  room.data[head.size()] = '[';
  for (std::size_t i = 1; i < run_count; ++i) room.data[runs[i].at - 1] = ',';
  room.data[at] = ']';
  std::memcpy(room.data + at + 1, tail.data(), tail.size());
  run_in_turn(run_count, RUN_HELPERS, [&](std::size_t i) {
    const Run& run = runs[i];
    std::memcpy(room.data + run.at, buffers[run.writer].text().data() + run.from, run.to - run.from);
  });
  return room.text();
}

}  // namespace

SharedText shared_json_text(const boost::json::value& value, std::string_view long_list) {
  const boost::json::value* list = value.is_object() ? value.get_object().if_contains(long_list) : nullptr;
  if (!list || !list->is_array() || list->get_array().size() < LIST_WRITTEN_IN_RUNS) {
    LentBuffer reused;  // written in memory used before, then kept
    std::string& out = reused.text();
    write_json_into(out, value, UNSORTED);
    return keep_text(out);
  }
  SharedText text = text_in_runs(value.get_object(), list);
#ifndef NDEBUG
  if (text.text != write_json(value, UNSORTED))
    throw std::logic_error("a text written in runs differs from its text written whole");
#endif
  return text;
}

}  // namespace marrowkit::storage
