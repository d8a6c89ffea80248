#pragma once

#include <set>

namespace korva::momo {

// What the Korva core offers beyond the base protocol. Session protocol versions 4 and 5 offer
// {PersistentData}, version 3 nothing.
enum class Capability {
  PersistentData,
};

using CapabilitySet = std::set<Capability>;

}  // namespace korva::momo
