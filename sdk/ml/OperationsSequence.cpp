/*
 * Runs shared operations in the order they were added, feeding each result to the next; an
 * exception stops the remaining steps.
 */
#include "sdk/ml/OperationsSequence.h"

#include "sdk/lib/SharedImageSet.h"
#include "sdk/ml/Operation.h"

#include <algorithm>

namespace Talvoren::ML {

void OperationsSequence::add(std::shared_ptr<Operation> operation)
{
	// Null is dropped here, which lets the loops below dereference without a check.
	if (operation)
		m_operations.push_back(std::move(operation));
}

std::shared_ptr<SharedImageSet> OperationsSequence::process(std::shared_ptr<SharedImageSet> images) const
{
	for (const auto& operation : m_operations)
		images = operation->process(std::move(images));
	return images;
}

void OperationsSequence::process(DataItem& item) const
{
	for (const auto& operation : m_operations)
		operation->process(item);
}

bool OperationsSequence::doesNotModifyInput() const
{
	// An empty sequence gives true, since it runs nothing.
	return std::all_of(m_operations.begin(), m_operations.end(), [](const auto& o) { return o->doesNotModifyInput(); });
}

}    // namespace Talvoren::ML
