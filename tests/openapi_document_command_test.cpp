// The openapi_document command line: without an argument it prints the
// document the service serves and writes nothing; with a file it writes
// that file; --help is help, never a file name.

#include <gtest/gtest.h>

#include "marrowkit/core/json_io.h"
#include "tests/support/api_client.h"

namespace marrowkit { using namespace core; }

namespace marrowkit::testing {
namespace {

class OpenApiDocumentCommand : public LiveApiTest {
 protected:
  std::string served() {
    ApiReply reply = send("GET", "/openapi.json");
    EXPECT_EQ(reply.status, 200);
    return store_text(reply.body);
  }
};

TEST_F(OpenApiDocumentCommand, PrintsWritesAndHelpsWithoutTouchingOtherFiles) {
  const fs::path work = root_.path() / "work";
  fs::create_directories(work);
  const std::string expected = served();

  auto printed = run_built_program("openapi_document", {});
  EXPECT_EQ(printed.exit_code, 0) << printed.stderr_text;
  EXPECT_TRUE(printed.stdout_text == expected) << printed.stdout_text.substr(0, 400);

  const fs::path target = work / "openapi.json";
  auto written = run_built_program("openapi_document", {target.string()});
  EXPECT_EQ(written.exit_code, 0) << written.stderr_text;
  EXPECT_TRUE(read_file(target) == expected);

  for (const char* flag : {"--help", "-h"}) {
    auto help = run_built_program("openapi_document", {flag});
    EXPECT_EQ(help.exit_code, 0) << flag;
    EXPECT_NE(help.stdout_text.find("FILE"), std::string::npos) << help.stdout_text;
  }
  auto unknown = run_built_program("openapi_document", {"--bogus"});
  EXPECT_EQ(unknown.exit_code, 2);
  auto extra = run_built_program("openapi_document", {"a.json", "b.json"});
  EXPECT_EQ(extra.exit_code, 2);
  EXPECT_EQ(list_dir(work), (std::vector<std::string>{"openapi.json"}));
  EXPECT_FALSE(fs::exists(fs::current_path() / "--help"));
}

}  // namespace
}  // namespace marrowkit::testing
