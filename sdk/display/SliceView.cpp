/*
 * Wraps a slice view and requests an update whenever its slice reports a change.
 */
#include "sdk/display/SliceView.h"

namespace Talvoren::GUI {

SliceView::SliceView(int type)
    : m_sliceView(type)
{
	m_sliceView.slice().changed.connect(this, [this] { updateRequested.emitSignal(); });
}

SliceView::~SliceView() = default;

}    // namespace Talvoren::GUI
