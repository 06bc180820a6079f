#pragma once

#include <memory>
#include <vector>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::ML {

class DataItem;
class Operation;

/// Operations applied one after another, such as the preprocessing of a
/// model. The operations are shared: a caller may change their settings
/// between runs.
class OperationsSequence
{
public:
	void add(std::shared_ptr<Operation> operation);
	const std::vector<std::shared_ptr<Operation>>& operations() const { return m_operations; }
	bool empty() const { return m_operations.empty(); }
	size_t size() const { return m_operations.size(); }

	/// Each operation's `process` on the result of the one before; the
	/// operations' exceptions reach the caller.
	std::shared_ptr<SharedImageSet> process(std::shared_ptr<SharedImageSet> images) const;
	void process(DataItem& item) const;
	/// Whether no operation changes the pixels of its input.
	bool doesNotModifyInput() const;

private:
	std::vector<std::shared_ptr<Operation>> m_operations;
};

}    // namespace Talvoren::ML
