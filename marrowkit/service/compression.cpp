#include "marrowkit/service/compression.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "marrowkit/core/text.h"
#include "marrowkit/storage/record_cache.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::service {

namespace {

// A gzip header as zlib writes it at the fastest level: no name, no time,
// "fastest" as the extra flags, Unix as the system.
constexpr std::string_view GZIP_HEADER("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\x03", 10);
// One empty final block with fixed codes: what closes a deflate stream
// whose earlier blocks all ended on a byte boundary.
constexpr std::string_view FINAL_EMPTY_BLOCK("\x03\x00", 2);
// Shorter pieces are stored as they are: a compressor of their own would
// cost more to set up than it saves on a few bytes.
constexpr std::size_t STORED_MAXIMUM = 4096;

// The deflate blocks of one piece and the piece's CRC-32.
struct Deflated {
  std::string blocks;
  uLong crc = 0;
};

void put_le(std::string& out, unsigned long value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Runs `stream` over its input with `flush`, growing `out` as needed.
void run_deflate(z_stream& stream, std::string& out, int flush) {
  for (;;) {
    const std::size_t used = out.size();
    const std::size_t room = std::max<std::size_t>(stream.avail_in / 4 + 1024, 64 * 1024);
    out.resize(used + room);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    stream.avail_out = static_cast<uInt>(room);
    const int result = deflate(&stream, flush);
    out.resize(used + room - stream.avail_out);
    if (result == Z_STREAM_ERROR) throw std::runtime_error("gzip failed");
    // Finished when the input is used up and the flush was not cut short
    // by a full buffer.
    if (stream.avail_in == 0 && stream.avail_out > 0) return;
  }
}

// Non-final deflate blocks holding `text`, ending on a byte boundary.
Deflated deflate_piece(std::string_view text) {
  Deflated out;
  out.crc = crc32_z(crc32_z(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), text.size());
  if (text.size() <= STORED_MAXIMUM) {
    // Stored blocks: a zero header byte (not final, stored, padded to the
    // byte), the length and its complement, the bytes.
    for (std::size_t at = 0; at < text.size(); at += 65535) {
      const std::size_t length = std::min<std::size_t>(65535, text.size() - at);
      out.blocks.push_back('\0');
      put_le(out.blocks, length, 2);
      put_le(out.blocks, ~length & 0xffff, 2);
      out.blocks.append(text.substr(at, length));
    }
    return out;
  }
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip initialisation failed");
  struct End {
    z_stream& stream;
    ~End() { deflateEnd(&stream); }
  } end{stream};
  out.blocks.reserve(text.size() / 8 + 1024);
  // zlib counts its input in 32-bit lengths: a longer piece goes in parts.
  constexpr std::size_t PART = std::size_t{1} << 30;
  for (std::size_t at = 0; at < text.size(); at += PART) {
    const std::string_view part = text.substr(at, PART);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    stream.avail_in = static_cast<uInt>(part.size());
    run_deflate(stream, out.blocks, at + PART >= text.size() ? Z_SYNC_FLUSH : Z_NO_FLUSH);
  }
  return out;
}

// The compressed blocks of shared pieces, in the record cache, by where the
// piece's text starts: kept with its holder and length, which name the same
// bytes while the holder is alive (a kept text never changes while it is
// held). Blocks go at once when the cache lets go of them.
struct DeflatedFrom {
  std::weak_ptr<const void> holder;
  std::size_t size = 0;
};
using KeptDeflates = storage::RecordCache<const Deflated, DeflatedFrom>;

KeptDeflates& kept_deflates() {
  static auto* cache =
      new KeptDeflates("kept_deflates", KeptDeflates::Tier::serves_one_request, storage::Release::at_once);
  return *cache;
}

std::string place_of(const TextPieces::Piece& piece) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(piece.text.data()));
}

std::shared_ptr<const Deflated> shared_piece_deflated(const TextPieces::Piece& piece) {
  KeptDeflates& kept = kept_deflates();
  const std::string place = place_of(piece);
  if (auto found = kept.lookup_if(place, [&](const DeflatedFrom& from) {
        return from.size == piece.text.size() && from.holder.lock() == piece.holder;
      }))
    return found;
  Deflated deflated = deflate_piece(piece.text);
  // The blocks of texts no longer alive go at once: each is megabytes for a
  // long history, and a text replaced by a change is never sent again.
  kept.erase_if([](std::string_view, const DeflatedFrom& from) { return from.holder.expired(); });
  const std::size_t charge = deflated.blocks.size();
  // In place of the blocks of an earlier text at the same place.
  return kept.insert(place, DeflatedFrom{piece.holder, piece.text.size()}, std::move(deflated), charge);
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  std::string lowered = ascii_lower(accept_encoding);
  std::size_t at = lowered.find("gzip");
  if (at == std::string::npos) return false;
  std::string_view rest = std::string_view(lowered).substr(at + 4);
  std::size_t comma = rest.find(',');
  std::string_view params = rest.substr(0, comma);
  std::size_t q = params.find("q=");
  if (q != std::string_view::npos) {
    std::string value = trim(params.substr(q + 2));
    if (value == "0" || value == "0.0" || value == "0.00" || value == "0.000") return false;
  }
  return true;
}

std::string gzip(std::string_view input) {
  TextPieces text;
  text.append(input);
  return gzip(text).flat();
}

TextPieces gzip(TextPieces& text) {
  // The answer shares the kept blocks rather than copying them: a fresh
  // string of many megabytes costs more in page faults than the blocks do.
  TextPieces out;
  out.append(GZIP_HEADER);
  uLong crc = crc32_z(0, Z_NULL, 0);
  std::size_t total = 0;
  for (const TextPieces::Piece& piece : text.pieces()) {
    if (piece.shared && piece.text.size() >= KEPT_DEFLATE_MINIMUM) {
      std::shared_ptr<const Deflated> deflated = shared_piece_deflated(piece);
      out.share(std::shared_ptr<const void>(deflated, &deflated->blocks), deflated->blocks);
      crc = crc32_combine(crc, deflated->crc, static_cast<z_off_t>(piece.text.size()));
    } else {
      const Deflated deflated = deflate_piece(piece.text);
      out.append(deflated.blocks);
      crc = crc32_combine(crc, deflated.crc, static_cast<z_off_t>(piece.text.size()));
    }
    total += piece.text.size();
  }
  std::string& tail = out.own();
  tail += FINAL_EMPTY_BLOCK;
  put_le(tail, crc, 4);
  put_le(tail, static_cast<unsigned long>(total & 0xffffffffu), 4);
  return out;
}

std::size_t kept_deflate_count() {
  KeptDeflates& kept = kept_deflates();
  kept.erase_if([](std::string_view, const DeflatedFrom& from) { return from.holder.expired(); });
  return kept.size();
}

}  // namespace marrowkit::service
