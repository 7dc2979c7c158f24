#pragma once
// gzip for large answers.
//
// A text of pieces is compressed piece by piece: every piece becomes deflate
// blocks of its own that end on a byte boundary (a sync flush), so that the
// blocks of all pieces, one empty final block and the gzip trailer (the CRC
// of the whole, combined from the pieces' CRCs, and its length) make one
// valid gzip member. The blocks of a long shared piece (a status's kept text)
// are kept while its holder keeps it (and the record cache,
// storage/record_cache.h, lets them stay), so a text that is unchanged
// since the last answer is not compressed again.

#include <cstddef>
#include <string>
#include <string_view>

#include "marrowkit/core/text_pieces.h"

namespace marrowkit::service {

// Whether an Accept-Encoding header value accepts gzip (not with q=0).
bool accepts_gzip(std::string_view accept_encoding);

// One gzip member holding `input`, at the fastest level.
std::string gzip(std::string_view input);
// One gzip member holding the whole of `text` (the same bytes when
// inflated), itself in pieces that share the kept blocks.
core::TextPieces gzip(core::TextPieces& text);

// Shared pieces at least this long have their compressed blocks kept.
inline constexpr std::size_t KEPT_DEFLATE_MINIMUM = 64 * 1024;
// How many shared pieces have their compressed blocks kept (tests).
std::size_t kept_deflate_count();

}  // namespace marrowkit::service
