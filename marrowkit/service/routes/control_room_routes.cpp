#include "marrowkit/service/helpers.h"
#include "marrowkit/service/routes/routes.h"

namespace marrowkit::service {

Router control_room_router() {
  Router router;
  router.add({.method = "GET", .pattern = "/api/control-room", .handler = [](RequestContext&) {
                return control_room_answer();
              }});
  return router;
}

}  // namespace marrowkit::service
