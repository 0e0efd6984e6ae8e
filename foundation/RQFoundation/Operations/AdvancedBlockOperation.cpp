/*
 * Runs the closure synchronously inside execute() and finishes with its answer; an empty closure
 * counts as success.
 */
#include "RQFoundation/Operations/AdvancedBlockOperation.h"

namespace RQFoundation {

AdvancedBlockOperation::AdvancedBlockOperation(Block block) : block_(std::move(block)) {}

void AdvancedBlockOperation::execute() { finish(block_ ? block_() : std::nullopt); }

}  // namespace RQFoundation
