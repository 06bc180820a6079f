#pragma once

#include "sdk/core/Signal.h"
#include "sdk/display/GlObject.h"
#include "sdk/lib/Slice.h"

#include <memory>
#include <utility>
#include <vector>

namespace Talvoren {

class Data;
class DisplayOptions2d;
class GlSliceRenderer;

/// The cut of a slice view: a `Slice` and the data shown on it, each with the
/// display options it is drawn with and a renderer of its own (from the
/// `RendererFactory`). The first pair is drawn as it is, every later one
/// blended over it with the blend factor.
///
/// Neither data nor options belong to the slice; a pair whose data is
/// destroyed leaves the list.
class GlSlice : public GlObject, public SignalReceiver
{
public:
	using DataPair = std::pair<Data*, DisplayOptions2d*>;

	GlSlice();
	~GlSlice() override;

	const Slice& slice() const { return m_slice; }
	void setSlice(const Slice& slice);
	Eigen::Matrix4d matrix() const override { return m_slice.matrix(); }
	void setMatrix(const Eigen::Matrix4d& matrix) override;

	const std::vector<DataPair>& data() const { return m_pairs; }
	/// Replaces the pairs; renderers of data that stay are kept. Pairs with
	/// null data or options are left out.
	virtual void setData(const std::vector<DataPair>& pairs);
	/// The renderer of a shown data object, or null.
	GlSliceRenderer* renderer(const Data* data) const;

	/// The pose a view of the plane starts with on this data, from the data's
	/// renderer (the plane's rotation alone when no renderer accepts it).
	Eigen::Matrix4d defaultPose(const Data& data, Slice::AnatomicalPlane plane);

	/// Moves the slice along its normal by `steps` times the step: the
	/// thickness when set, else the finest spacing of the first shown image
	/// set, else 1 mm.
	void setNextSlice(int steps);
	double sliceStep() const;

	bool isMpr() const { return m_mpr; }
	void setMpr(bool mpr) { m_mpr = mpr; }

	/// Draws only this data's pair (null: every pair); the others stay in
	/// the list. Frame views show the frames they follow alone.
	void setSoleData(const Data* data);
	const Data* soleData() const { return m_soleData; }

	/// Opacity (0…1) of every pair after the first.
	double blendFactor() const { return m_blendFactor; }
	void setBlendFactor(double factor);

	/// Passed to every renderer's `render` as its last argument.
	bool renderFlag() const { return m_renderFlag; }
	void setRenderFlag(bool flag) { m_renderFlag = flag; }

	/// Emitted after the slice, the data or the blend factor changed.
	SignalImpl<> changed;

	void draw(const GlView& view) override;
	std::string typeName() const override { return "GlSlice"; }

private:
	struct Entry
	{
		DataPair pair;
		std::unique_ptr<GlSliceRenderer> renderer;
		std::shared_ptr<SignalConnection> deletion;
	};
	void dataDeleted(Data* data);

	Slice m_slice;
	std::vector<DataPair> m_pairs;
	std::vector<Entry> m_entries;
	bool m_mpr = true;
	double m_blendFactor = 0.5;
	const Data* m_soleData = nullptr;
	bool m_renderFlag = false;
};

}    // namespace Talvoren
