#pragma once

#include "sdk/lib/Algorithm.h"
#include "sdk/lib/Table.h"

#include <memory>
#include <vector>

namespace Talvoren {

class SharedImageSet;

/// Estimates the probe's motion between consecutive frames of an image set
/// from the images alone, for comparison with the tracking.
///
/// Each pair of frames (i, i + 1) gives one row of the result table, with
/// five columns:
/// 0 "Image Decorrelation": 1 − the normalised cross-correlation of the two
///   frames once the in-plane motion is taken out; out-of-plane motion
///   decorrelates speckle, so it grows with the out-of-plane speed.
/// 1 "Motion X", 2 "Motion Y" (mm): the probe's in-plane motion, the
///   negated image flow, in the earlier frame's image axes, so that it agrees
///   in sign with `matrixMotion`.
/// 3 "Motion Size" (mm): the length of (X, Y).
/// 4 "Content": the fraction of the frame's blocks with enough texture to be
///   matched (0 to 1).
///
/// The image flow is found by pyramidal block matching with Lucas–Kanade
/// sub-pixel refinement, within the set's mask when it has one, and the
/// blocks' vectors are combined by the estimator mode (mean, median or mode).
/// docs/conventions.md ("Image-based motion") has the details.
class AnalyzeMotion : public Algorithm
{
public:
	enum EstimatorMode : int
	{
		Mean = 0,
		Median = 1,
		Mode = 2
	};

	/// The images are not owned and must outlive the analyser.
	explicit AnalyzeMotion(SharedImageSet* images);
	~AnalyzeMotion() override;

	int estimatorMode() const { return m_estimatorMode; }
	/// Values other than 0, 1 and 2 are refused with a warning.
	void setEstimatorMode(int mode);

	/// Whether `compute` also makes the image sets "Image Difference" (frame
	/// i + 1 minus frame i) and "Optical Flow" (the image flow per pixel, two
	/// float channels in mm), one frame per pair.
	void setOutput(bool on) { m_output = on; }
	bool output() const { return m_output; }

	/// Status 0 with one row per pair; 2 (nothing computed) for a missing
	/// set, fewer than two frames, frames of different sizes or frames with
	/// more than one slice.
	void compute() override;
	OwningDataList takeOutput() override;

	const Table& table() const { return m_table; }
	/// Takes a result table made elsewhere (a saved analysis) in place of
	/// computing one.
	void setTable(Table table) { m_table = std::move(table); }

	/// The tracking's counterpart of estimate k, one value per pair, from
	/// the frame-to-frame pose D = matrix(i)⁻¹ · matrix(i + 1) (frame i + 1's
	/// image origin in frame i's image coordinates, mm): k = 0 and 1 its x and
	/// y, 2 |z| (out of plane), 3 the in-plane length √(x² + y²), 4 the whole
	/// length |(x, y, z)|. Other k give an empty list with a warning.
	std::vector<double> matrixMotion(int k) const;

	/// One pair's image flow: content at pixel p of `a` lies at p + flow in
	/// `b` (pixels). Exposed for tests and benchmarks; `valid` is the mask
	/// (1 inside) or empty for the whole frame.
	struct PairResult
	{
		double flowX = 0.0, flowY = 0.0;    ///< the combined estimate, pixels
		double decorrelation = 0.0;
		double content = 0.0;
		std::vector<float> blockFlow;       ///< per pixel, two values (x, y), pixels; empty unless asked for
	};
	static PairResult analyzePair(const std::vector<float>& a, const std::vector<float>& b, int width, int height,
	                              const std::vector<unsigned char>& valid, int estimatorMode, bool perPixelFlow);

private:
	SharedImageSet* m_images;
	int m_estimatorMode = Mean;
	bool m_output = false;
	Table m_table;
	std::unique_ptr<SharedImageSet> m_difference;
	std::unique_ptr<SharedImageSet> m_flow;
};

}    // namespace Talvoren
