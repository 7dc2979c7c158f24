/*
 * Builds a long text as an ordered list of views, each paired with a holder that keeps its memory
 * alive. Own bytes gather in one open string, which is closed into a piece before a shared text is
 * added or the list is read, so the pieces stay in the order of the calls.
 */
#include "marrowkit/core/text_pieces.h"

#include <cstring>
#include <memory>
#include <utility>

namespace marrowkit { using namespace core; }

namespace marrowkit::core {

SharedText shared_text(std::string text) {
  auto held = std::make_shared<const std::string>(std::move(text));
  // The view is taken from the held string, since moving a short string puts its bytes at a new
  // address.
  return SharedText{held, std::string_view(*held)};
}

TextRoom text_room(std::size_t size) {
  std::shared_ptr<char[]> held(new char[size == 0 ? 1 : size]);
  char* data = held.get();
  return {std::shared_ptr<const void>(std::move(held), data), data, size};
}

SharedText keep_text(std::string_view text) {
  const TextRoom room = text_room(text.size());
  if (!text.empty()) std::memcpy(room.data, text.data(), text.size());
  return room.text();
}

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.data() == b.data() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::string& TextPieces::own() {
  if (!open_) open_ = std::make_shared<std::string>();
  return *open_;
}

void TextPieces::close_open() {
  if (!open_) return;
  if (!open_->empty()) {
    // Moving the pointer leaves the string at its address, so this view stays valid.
    const std::string_view text(*open_);
    size_ += text.size();
    pieces_.push_back({std::move(open_), text, false});
  }
  open_.reset();
}

void TextPieces::share(std::shared_ptr<const void> holder, std::string_view text) {
  if (text.empty()) return;
  close_open();
  size_ += text.size();
  pieces_.push_back({std::move(holder), text, true});
}

const std::vector<TextPieces::Piece>& TextPieces::pieces() {
  close_open();
  return pieces_;
}

std::string TextPieces::flat() const {
  std::string out;
  out.reserve(size());
  for (const Piece& piece : pieces_) out.append(piece.text);
  if (open_) out.append(*open_);
  return out;
}

}  // namespace marrowkit::core
