// The text of a change's answer, noted with the record the change kept.

#include "marrowkit/wheel/status.h"
#include "marrowkit/wheel/store.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::wheel {

SharedText change_answer_text(const Json& answer) {
  SharedText text = status_text(answer);
  note_answer_text(answer, text);
  return text;
}

}  // namespace marrowkit::wheel
