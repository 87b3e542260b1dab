// The page files compiled into the program (generated table).
#pragma once

#include <cstddef>

namespace quorvel::context {

struct EmbeddedAsset {
  const char* path;
  const char* mime;
  const unsigned char* data;
  size_t size;
};
extern const EmbeddedAsset kEmbeddedAssets[];
extern const size_t kEmbeddedAssetCount;

}  // namespace quorvel::context
