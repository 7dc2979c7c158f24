#pragma once
// The two folders every store lives in: the records directory (financial
// ledgers) and the product directory (settings and every other store). Each
// follows the environment at the time of the call; nothing is created here.

#include <filesystem>

namespace marrowkit::storage {

// The records directory: MARROWKIT_DATA_DIR (a leading ~ expanded, made
// absolute, links resolved) when set and not empty, else the development
// tree's data/options. Computes only; creates nothing.
std::filesystem::path data_dir();

// QUILLMARROW_PRODUCT_DATA_DIR (or a twin), a leading ~ expanded, made
// absolute, links resolved; else the development tree's data/product.
// Computes only; creates nothing.
std::filesystem::path product_data_dir();

}  // namespace marrowkit::storage
