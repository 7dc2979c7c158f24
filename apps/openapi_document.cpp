// openapi_document: writes the local API's development document, exactly as a
// development service answers GET /openapi.json, in the store form (sorted
// keys, two-space indent, final newline) to the given file, by default the
// front end's frontend/packages/dashboard/src/api/openapi.json (from the
// source tree's root), where the front end's types are generated from it.
//
//   scripts/run openapi_document [file]

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "marrowkit/core/json_io.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/server.h"
#include "marrowkit/storage/primitives.h"

int main(int argc, char** argv) {
  using namespace marrowkit;
  const std::filesystem::path target =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path("frontend/packages/dashboard/src/api/openapi.json");
  try {
    service::ApiServerOptions options;
    options.api_token = "openapi-document";
    service::ApiServer server(options, service::api_routers());
    service::Answer answer = server.handle({.method = "GET", .target = "/openapi.json",
                                            .headers = {{"Host", "127.0.0.1"}}, .body = {}});
    if (answer.status != 200) {
      std::cerr << "openapi_document: the service answered " << answer.status << std::endl;
      return 1;
    }
    storage::atomic_write_json(target, core::parse_json_or_throw(answer.body));
  } catch (const std::exception& error) {
    std::cerr << "openapi_document: " << error.what() << std::endl;
    return 1;
  }
  std::cout << "wrote " << target.string() << std::endl;
  return 0;
}
