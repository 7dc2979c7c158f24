#pragma once
// A long text kept as a list of pieces instead of one string: short pieces
// of its own and long ones shared with whoever keeps them (the kept texts of
// record statuses, say). An answer of hundreds of megabytes made mostly of
// kept texts is then written out piece by piece, never copied into one
// string first.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marrowkit::core {

// A text kept elsewhere: `holder` keeps the memory of `text` alive.
struct SharedText {
  std::shared_ptr<const void> holder;
  std::string_view text;
};
// A shared text that holds its own bytes.
SharedText shared_text(std::string text);
// A shared copy of `text`.
SharedText keep_text(std::string_view text);
// Room for a text of `size` bytes, for the caller to fill (from several
// threads at once, say) before it shares the text.
struct TextRoom {
  std::shared_ptr<const void> holder;  // keeps `data` alive
  char* data = nullptr;
  std::size_t size = 0;
  SharedText text() const { return {holder, std::string_view(data, size)}; }
};
TextRoom text_room(std::size_t size);
// Whether two texts hold the same bytes; a kept text is never changed while
// it is held, so the same view is the same bytes without a compare.
bool same_text(std::string_view a, std::string_view b);

// Where each of a run of values stands in a text: offset and length.
using EventSpans = std::vector<std::pair<std::size_t, std::size_t>>;

class TextPieces {
 public:
  struct Piece {
    std::shared_ptr<const void> holder;  // keeps `text` alive
    std::string_view text;
    bool shared = false;  // a view into a text kept elsewhere (not made here)
  };

  // The string to append the text's own next bytes to; valid until the next
  // call of share() or pieces().
  std::string& own();
  void append(std::string_view text) { own().append(text); }
  void append(char c) { own().push_back(c); }
  // Appends `text`, which `holder` keeps alive, without copying it.
  void share(std::shared_ptr<const void> holder, std::string_view text);
  void share(const SharedText& text) { share(text.holder, text.text); }

  // Every piece in order (the text's own bytes so far closed into a piece).
  const std::vector<Piece>& pieces();
  std::size_t size() const { return size_ + (open_ ? open_->size() : 0); }
  bool empty() const { return size() == 0; }
  // The whole text in one string.
  std::string flat() const;

 private:
  void close_open();

  std::vector<Piece> pieces_;
  std::shared_ptr<std::string> open_;  // own bytes not yet in pieces_
  std::size_t size_ = 0;               // bytes in pieces_
};

}  // namespace marrowkit::core
