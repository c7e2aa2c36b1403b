// Hands one vault read from a file to a live vault the way open loads a
// checkpoint (quantizer first, then every record through place_record), and
// runs a search and a scan over what it accepted.
#pragma once

#include <utility>

#include "directory_format.hpp"
#include "tulvo/storage.hpp"

namespace tulvo::fuzz {

inline void load_vault(VaultContents contents) {
  // Small fixed identity: stored vectors of another length are refused by
  // place_record, as they would be by a database of this dimension.
  Config config;
  config.dimension = 4;
  config.metric = Metric::euclidean;
  config.index = IndexType::exact;
  config.auto_text_embedder = false;
  Vault vault(contents.name, config);
  vault.install_quantizer(std::move(contents.quantizer));
  for (const Record& record : contents.records) vault.place_record(record);
  const Vector query(std::vector<float>{0.f, 1.f, 0.f, 0.f});
  (void)vault.seek(query, 3);
  (void)vault.scan(Filter{}, 0, 8);
}

}  // namespace tulvo::fuzz
