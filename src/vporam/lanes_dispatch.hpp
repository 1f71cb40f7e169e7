#pragma once
// Internal to the vporam module: a kernel's entry points and the domain keys
// in the word form the kernels take. Falls back to the portable kernel for
// one the CPU cannot run, so a caller's choice never reaches an illegal
// instruction.

#include "vporam/domain.hpp"
#include "vporam/kernel.hpp"
#include "vporam/lanes.hpp"

namespace corvane::vporam::lanes {

const Entry& entry_of(Kernel k);
const MessageEntry& messages_of(Kernel k);

KeyWords key_words(Domain d);

}  // namespace corvane::vporam::lanes
