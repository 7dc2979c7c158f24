#pragma once
// The two folders every store lives in: the records directory (financial
// ledgers) and the product directory (settings and every other store).
//
// A start point reads them from the environment once (data_dir(),
// product_data_dir(), or with_folders() for a whole Env) and hands them down
// in its Env; every component takes them from the Env it is handed
// (records_dir(env), product_dir(env)). Nothing is created here.
//
//   platform::Env env = storage::with_folders(platform::system_env());   // at a start point
//   fs::path settings = storage::product_dir(env) / "settings.json";     // in a component

#include <filesystem>

#include "marrowkit/platform/seams.h"

namespace marrowkit::storage {

// The records directory: MARROWKIT_DATA_DIR (a leading ~ expanded, made
// absolute, links resolved) when set and not empty, else the development
// tree's data/options. Computes only; creates nothing. For start points.
std::filesystem::path data_dir(const platform::EnvironmentReader& environment = platform::process_environment());

// QUILLMARROW_PRODUCT_DATA_DIR (or a twin), a leading ~ expanded, made
// absolute, links resolved; else the development tree's data/product.
// Computes only; creates nothing. For start points.
std::filesystem::path product_data_dir(const platform::EnvironmentReader& environment = platform::process_environment());

// `env` with its empty folders filled in from its environment reader, as a
// start point builds its Env.
platform::Env with_folders(platform::Env env);

// The records and product directories the Env carries.
std::filesystem::path records_dir(const platform::Env& env);
std::filesystem::path product_dir(const platform::Env& env);

}  // namespace marrowkit::storage
