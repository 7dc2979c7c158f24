// openapi_document: the local API's development document, exactly as a
// development service answers GET /openapi.json, in the store form (sorted
// keys, two-space indent, final newline).
//
//   openapi_document              prints it on standard output
//   openapi_document FILE         writes it to FILE (atomically), e.g. the
//                                 front end's copy, from the source tree's root:
//   scripts/run openapi_document frontend/packages/dashboard/src/api/openapi.json
//
// Exit status: 0 done (and for --help), 1 the document could not be made or
// written, 2 a usage error.

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "marrowkit/core/json_io.h"
#include "marrowkit/platform/seams.h"
#include "marrowkit/service/routes/routes.h"
#include "marrowkit/service/server.h"
#include "marrowkit/storage/primitives.h"

int main(int argc, char** argv) {
  using namespace marrowkit;
  CLI::App app{"Print or write the local API's development document (what a development service serves at "
               "/openapi.json).",
               "openapi_document"};
  std::string file;
  app.add_option("FILE", file, "write the document to this file instead of printing it")->type_name("FILE");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }
  try {
    // The document names routes only: no request is served over these seams.
    const auto wiring = std::make_shared<service::Wiring>(platform::system_env());
    service::ApiServerOptions options;
    options.api_token = "openapi-document";
    options.env = service::wiring_env(wiring);
    service::ApiServer server(options, service::api_routers(wiring));
    service::Answer answer = server.handle({.method = "GET", .target = "/openapi.json",
                                            .headers = {{"Host", "127.0.0.1"}}, .body = {}});
    if (answer.status != 200) {
      std::cerr << "openapi_document: the service answered " << answer.status << std::endl;
      return 1;
    }
    const Json document = core::parse_json_or_throw(answer.body);
    if (file.empty()) {
      std::cout << core::store_text(document) << std::flush;
      return std::cout ? 0 : 1;
    }
    storage::atomic_write_json(std::filesystem::path(file), document, platform::system_env());
  } catch (const std::exception& error) {
    std::cerr << "openapi_document: " << error.what() << std::endl;
    return 1;
  }
  std::cout << "wrote " << file << std::endl;
  return 0;
}
