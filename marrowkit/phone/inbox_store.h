#pragma once
// The versioned-store policy of phone_captures.json, shared by the inbox
// and the photo store (both change it under its lock).

#include "marrowkit/storage/versioned_store.h"

namespace marrowkit::phone {

const storage::StorePolicy& inbox_store_policy();

}  // namespace marrowkit::phone
