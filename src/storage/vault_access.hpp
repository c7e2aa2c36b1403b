// Reaches past the Vault's public surface, for the tests and benchmarks that
// set a vault's seek beside a bare search of its own vector index. Engine
// code and the binding do not use it.
#pragma once

#include "tulvo/index.hpp"
#include "tulvo/storage.hpp"

namespace tulvo {

struct VaultAccess {
  // The vault's vector index itself. REQUIRES: the vault's lock held (or no
  // writer running) for as long as the reference is used.
  static const IndexPort& index_locked(const Vault& vault) noexcept { return *vault.index_; }
};

}  // namespace tulvo
