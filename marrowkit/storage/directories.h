#pragma once
// The two folders every store lives in: the records directory (financial
// ledgers) and the product directory (settings and every other store).
//
// A start point reads them from its environment reader once (data_dir(),
// product_data_dir(), or with_folders() for a whole Env) and hands them down
// in its Env; every component takes them from the Env it is handed
// (records_dir(env), product_dir(env)). An Env that no start point filled
// in has no folders: asking it for one is a fault of the program
// (MissingFolderError), never a reason to read the process environment or to
// use the current folder. Nothing is created here.
//
//   platform::Env env = storage::with_folders(platform::system_env());   // at a start point
//   fs::path settings = storage::product_dir(env) / "settings.json";     // in a component

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "marrowkit/core/errors.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::storage {

inline constexpr std::string_view NO_RECORDS_FOLDER_MESSAGE = "no records folder was handed in";
inline constexpr std::string_view NO_PRODUCT_FOLDER_MESSAGE = "no product folder was handed in";

// A component was handed an Env without the folder it asked for.
class MissingFolderError : public std::logic_error, public KindedError {
 public:
  explicit MissingFolderError(const std::string& what) : std::logic_error(what) {}
  const char* kind() const noexcept override { return "MissingFolderError"; }
};

// The records directory: MARROWKIT_DATA_DIR (a leading ~ expanded, made
// absolute, links resolved) when set and not empty, else the development
// tree's data/options. Computes only; creates nothing. For start points.
std::filesystem::path data_dir(const platform::EnvironmentReader& environment);

// QUILLMARROW_PRODUCT_DATA_DIR (or a twin), a leading ~ expanded, made
// absolute, links resolved; else the development tree's data/product.
// Computes only; creates nothing. For start points.
std::filesystem::path product_data_dir(const platform::EnvironmentReader& environment);

// `env` with its empty folders filled in from its environment reader, as a
// start point builds its Env.
platform::Env with_folders(platform::Env env);

// The records and product directories the Env carries; MissingFolderError
// when it carries none.
std::filesystem::path records_dir(const platform::Env& env);
std::filesystem::path product_dir(const platform::Env& env);

}  // namespace marrowkit::storage
