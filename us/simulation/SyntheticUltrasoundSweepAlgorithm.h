#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/Spline.h"

#include <memory>

namespace Talvoren {
class DataList;
class SharedImage;
class SharedImageSet;
class SignalConnection;
class Slice;
}    // namespace Talvoren

namespace Talvoren::US {

class FrameGeometry;
class UltrasoundSweep;

/// Lays out an ultrasound sweep that was never acquired: empty 8-bit frames
/// holding only the probe's fan, whose top edges follow the transducer spline
/// and whose depth axes point at the direction spline, with evenly spaced
/// timestamps. Simulators fill the frames.
class SyntheticUltrasoundSweepAlgorithm : public Algorithm
{
public:
	enum FrameGeometryType : int
	{
		Linear = 0,
		Convex = 1,
	};
	enum SliceReferenceSpline : int
	{
		Center = 0,
		Direction = 1,
	};

	explicit SyntheticUltrasoundSweepAlgorithm(SharedImageSet* reference = nullptr);
	~SyntheticUltrasoundSweepAlgorithm() override;

	/// Compatible with nothing or with a single image set (the reference).
	static bool createCompatible(const DataList& data, Algorithm** out = nullptr);
	/// One sweep; see `AlgorithmFactory::Descriptor`.
	static constexpr int resultCount() { return 1; }

	/// Splines owned elsewhere that take precedence over the configured
	/// copies; null falls back to the copy. A spline that is destroyed is
	/// dropped here as well.
	void setTransducerSpline(const Spline* spline);
	void setDirectionSpline(const Spline* spline);

	SharedImageSet* referenceImage() const { return m_reference; }

	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;
	void compute() override;
	OwningDataList takeOutput() override;

	Parameter<int> frameCount{"frameCount", 10, this};
	Parameter<bool> slicesPerpendicular{"slicesPerpendicular", true, this};
	Parameter<SliceReferenceSpline> sliceReference{"sliceReference", Center, this};
	Parameter<FrameGeometryType> frameGeometry{"frameGeometry", Linear, this};
	Parameter<double> depth{"depth", 50.0, this};
	Parameter<double> probeWidth{"probeWidth", 50.0, this};
	Parameter<double> angle{"angle", 40.0, this};
	Parameter<double> sweepDuration{"sweepDuration", 2.0, this};
	Parameter<int> pixelsX{"pixelsX", 128, this};
	Parameter<int> pixelsY{"pixelsY", 150, this};

	/// Why the last `compute` failed, as it was logged; empty after a success.
	const std::string& failureReason() const { return m_failureReason; }

private:
	std::unique_ptr<FrameGeometry> createFrameGeometry() const;
	std::shared_ptr<SharedImage> createEmptyImage(const Slice& slice, FrameGeometry& geometry) const;
	const Spline* getTransducerSpline() const;
	const Spline* getDirectionSpline() const;

	/// Status 2 or 3 with the message logged; false when a check fails.
	bool checkInputs();
	void fail(int status, const std::string& message);
	/// A frame could not be oriented: status 2 and nothing handed on.
	void failFrame(const std::string& message);

	struct ExternalSpline
	{
		const Spline* spline = nullptr;
		std::shared_ptr<SignalConnection> connection;
	};
	void watch(ExternalSpline& external, const Spline* spline);

	SharedImageSet* m_reference = nullptr;
	std::unique_ptr<UltrasoundSweep> m_output;
	std::string m_failureReason;
	std::unique_ptr<Spline> m_transducerCopy;
	std::unique_ptr<Spline> m_directionCopy;
	ExternalSpline m_transducer;
	ExternalSpline m_direction;
};

}    // namespace Talvoren::US
