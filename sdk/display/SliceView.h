#pragma once

#include "sdk/display/GlSliceView.h"
#include "sdk/display/View.h"

namespace Talvoren::GUI {

/// A view of a slice: its `GlSliceView` draws the data of its `GlSlice`,
/// each with the data's own 2D display options.
class SliceView : public View
{
public:
	explicit SliceView(int type = GlView::Mpr);
	~SliceView() override;

	GlView& glView() override { return m_sliceView; }
	const GlView& glView() const override { return m_sliceView; }
	GlSliceView& sliceView() { return m_sliceView; }
	const GlSliceView& sliceView() const { return m_sliceView; }

private:
	GlSliceView m_sliceView;
};

}    // namespace Talvoren::GUI
