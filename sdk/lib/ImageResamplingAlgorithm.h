#pragma once

#include "sdk/lib/Algorithm.h"

#include <memory>
#include <string>

namespace Talvoren {

class DataList;
class SharedImageSet;

/// Resamples every 2D frame of an image set to square pixels of a target
/// spacing (millimetres), with linear interpolation between pixel centres.
/// A frame keeps its centre and pose, so every point keeps its place in the
/// world; its size becomes its extent divided by the spacing, rounded. A
/// spacing that would leave no pixel or make a side longer than
/// `largestSide` fails the run before anything changes. In place, or into a
/// new set (`setCreateNew(true)`, the default).
class ImageResamplingAlgorithm : public Algorithm
{
public:
	explicit ImageResamplingAlgorithm(SharedImageSet& images);
	~ImageResamplingAlgorithm() override;

	/// One image set of 2D frames.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	void setTargetSpacing(double spacing) { m_spacing = spacing; }
	double targetSpacing() const { return m_spacing; }
	void setCreateNew(bool createNew) { m_createNew = createNew; }
	bool createNew() const { return m_createNew; }

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	/// The longest side a resampled frame may have.
	static constexpr int largestSide = 65536;
	/// Why the frames cannot be resampled to the spacing, as a clause, or empty.
	static std::string resamplingProblem(const SharedImageSet& images, double spacing);

	/// Status 0; 2 for a spacing that is not positive and finite, 1 for one
	/// that gives frames of no pixel or larger than `largestSide` (nothing
	/// changed either way). `configure` refuses a spacing that is not
	/// positive and finite.
	void compute() override;
	OwningDataList takeOutput() override;

private:
	SharedImageSet& m_images;
	std::unique_ptr<SharedImageSet> m_output;
	double m_spacing = 1.0;
	bool m_createNew = true;
};

}    // namespace Talvoren
