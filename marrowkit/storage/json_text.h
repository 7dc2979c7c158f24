#pragma once
// The compact text of a JSON value, in its members' own order (core's
// write_json without sorting), made to be kept and shared by every answer
// that sends it (core/text_pieces.h). Written in memory used before; an
// object whose one long list (a status's events) has LIST_WRITTEN_IN_RUNS
// items or more has that list written in runs on a few threads at once,
// the place of the whole text taken once every run is written.
//
// Writes no file and takes no lock but the lent buffers' own.
//
//   SharedText text = shared_json_text(status, "events");

#include <cstddef>
#include <string_view>

#include <boost/json.hpp>

#include "marrowkit/core/text_pieces.h"

namespace marrowkit::storage {

inline constexpr std::size_t LIST_WRITTEN_IN_RUNS = 64;

// The text of `value`; a string that is not UTF-8 is refused as write_json
// refuses it (InvalidValueError), wherever it stands.
core::SharedText shared_json_text(const boost::json::value& value, std::string_view long_list);

}  // namespace marrowkit::storage
