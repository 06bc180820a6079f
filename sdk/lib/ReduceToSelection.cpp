#include "sdk/lib/ReduceToSelection.h"

#include "sdk/lib/SharedImageSet.h"

namespace Talvoren {

ReduceToSelection::ReduceToSelection(SharedImageSet& images)
	: m_images(images)
{
}

ReduceToSelection::~ReduceToSelection() = default;

void ReduceToSelection::compute()
{
	m_removed = 0;
	const Selection selection = m_images.selection();
	int end = m_images.size();
	while (end > 0)
	{
		// The run of unselected frames that ends just before `end`.
		int first = end;
		while (first > 0 && !selection.isSelected(first - 1, Selection::EmptyIsAll))
			--first;
		if (first < end)
		{
			m_images.remove(first, end - first);
			m_removed += end - first;
		}
		// Skip the selected frames before the run.
		end = first;
		while (end > 0 && selection.isSelected(end - 1, Selection::EmptyIsAll))
			--end;
	}
	m_images.setSelection(Selection::fromAll(m_images.size()));
	setStatus(Success);
}

}    // namespace Talvoren
