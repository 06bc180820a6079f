#pragma once

#include "sdk/core/Signal.h"
#include "sdk/lib/Selection.h"

namespace Talvoren {

/// Something whose elements can be selected, with a focus element.
class Selectable
{
public:
	virtual ~Selectable() = default;

	/// Emitted after `setSelection` changed the selection.
	SignalImpl<> selectionChanged;

	const Selection& selection() const { return m_selection; }
	/// Replaces the selection; emits `selectionChanged` when it differs.
	virtual void setSelection(const Selection& selection)
	{
		if (selection == m_selection)
			return;
		m_selection = selection;
		selectionChanged.emitSignal();
	}

protected:
	/// Changes the selection without a signal (bookkeeping of the owner).
	Selection& selectionRef() { return m_selection; }

private:
	Selection m_selection;
};

}    // namespace Talvoren
