#pragma once
// Orphaned temporaries: the `.<name>.<12 hex>.tmp` files that the atomic
// writer (primitives.h) leaves beside a store `<name>` when its process dies
// between creating and renaming one.
//
// Every writer of a store holds the store's lock while its temporary exists,
// so whoever holds that lock and finds temporaries of the store knows their
// writers died. The next write of the store sweeps its own (primitives.cpp);
// sweep_orphaned_temporaries_in lets a reader sweep a whole folder of stores
// (the all-records wheel status does so for the wheel records), taking each
// store's lock while it removes that store's temporaries.
//
// Files it removes: only names of the form above. Locks: file_lock of each
// store that has temporaries, one at a time; the caller must hold none of
// them (it may hold locks taken before them in the program's lock order,
// such as the records-directory lock). remove_orphaned_temporaries_in takes
// no lock: the caller holds the one that guards every write in the folder.
//
//   sweep_orphaned_temporaries_in(records, [](std::string_view store) { return is_record(store); });

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "marrowkit/platform/fs.h"
#include "marrowkit/platform/seams.h"

namespace marrowkit::storage {

namespace fs = std::filesystem;

// The name of the store that a file named `.<store>.<12 hex>.tmp` is a
// temporary of; nothing for any other name.
std::optional<std::string> temporary_store_name(std::string_view file_name);

// Removes the temporaries in `folder` of the store named `store`; the caller
// holds that store's lock. Answers how many it removed (logged when any).
std::size_t remove_orphaned_temporaries(const fs::path& folder, std::string_view store,
                                        platform::FileSystem& fs);

// Removes, store by store under each store's lock, the temporaries in
// `folder` of the stores whose names `is_store` accepts. Answers how many were
// removed (each removal is also logged, counted per store).
std::size_t sweep_orphaned_temporaries_in(const fs::path& folder,
                                          const std::function<bool(std::string_view)>& is_store,
                                          const platform::Env& env);

// For a folder every store of which is written only under one lock that
// guards the whole folder, held by the caller (the phone's photos under the
// capture inbox's lock, research uploads and stages under their folder's):
// removes the temporaries of every store in it. Answers how many.
std::size_t remove_orphaned_temporaries_in(const fs::path& folder, platform::FileSystem& fs);

}  // namespace marrowkit::storage
