#pragma once

#include "sdk/core/AcceptedSettings.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/Slice.h"

#include <memory>

namespace Talvoren {
class DataList;
class SharedImage;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

class GlUltrasoundSimulation;
class SyntheticUltrasoundSweepAlgorithm;
class UltrasoundSweep;

/// Simulates B-mode ultrasound from a volume (typically CT) on the GPU.
///
/// Sweep-driven (a sweep was given): `compute` simulates the sweep's focus
/// frame, `computeSweep` every frame into a new sweep with the same tracking,
/// timestamps and geometry. Slice-driven (no sweep): `compute` simulates a
/// single frame at the slice set by `setSlice` (at first the volume's own
/// pose); `computeSweep` lays a synthetic sweep along the user's splines,
/// simulates it, and from then on the algorithm is sweep-driven on it.
///
/// Needs the OpenGL context current on the calling thread, from construction on.
class UltrasoundSimulation : public Algorithm, public AcceptedSettings
{
public:
	/// The volume is required; the sweep and the third input (the blood
	/// volume of the cardiac simulation) may be null. None is owned.
	UltrasoundSimulation(SharedImageSet* volume, UltrasoundSweep* sweep, SharedImageSet* third = nullptr);
	~UltrasoundSimulation() override;

	/// One or two items: a volume, and with two items an ultrasound sweep.
	static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

	void compute() override;
	/// Also those of the synthetic sweep's block, slice-driven.
	std::string settingDescription(const std::string& key) const override;
	/// "maskSuppressionFactor", read also without a blood volume.
	void addSettingsBeyondConfiguration(Properties& p) const override;
	/// A new sweep of simulated frames (the caller's), or null on failure.
	/// Status 0 after a success, 1 after a failure. The sweep is named after
	/// what it simulates: "<sweep> simulated" for a given sweep, "<volume>
	/// simulated sweep" for one laid along the splines.
	UltrasoundSweep* computeSweep();
	/// Why the last `computeSweep` failed, as it was logged; empty after a success.
	const std::string& sweepFailure() const { return m_sweepFailure; }
	/// A copy of the current result image in a new image set; empty before any result.
	OwningDataList takeOutput() override;

	void parameters(float& attenuation, float& gain, float& noiseStrength, float& noiseSize) const;
	/// Stores the values and hands them to the simulator at once.
	void setParameters(float attenuation, float gain, float noiseStrength, float noiseSize, float maskSuppressionFactor,
		int gradientHalfKernelSize);

	/// Slice-driven only: the next `compute` renders in the slice's plane (its
	/// pose maps slice coordinates to the world, as a view's slice does), with
	/// the slice's extent. Ignored when sweep-driven.
	void setSlice(const Slice& slice);
	/// Whether the next `compute` would render another pose or extent than the last one.
	bool sliceChanged() const;

	SharedImage* result() const { return m_result; }
	UltrasoundSweep* sweep() const { return m_sweep; }
	SyntheticUltrasoundSweepAlgorithm* syntheticSweepAlgorithm() const { return m_syntheticAlgorithm.get(); }
	/// The slice the next `compute` renders (its pose is set by `compute` when sweep-driven).
	const Slice& currentSlice() const { return m_slice; }
	const GlUltrasoundSimulation& simulator() const { return *m_simulator; }

	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;

private:
	std::unique_ptr<GlUltrasoundSimulation> createSimulator(UltrasoundSweep* sweep) const;
	/// The pose the next `compute` renders at.
	Eigen::Matrix4d candidatePose() const;
	/// Renders the focus frame of the simulator's sweep into the result.
	void simulateFocus();

	SharedImageSet* m_volume;
	UltrasoundSweep* m_sweep;
	SharedImageSet* m_third;
	SharedImage* m_result = nullptr;
	Slice m_slice{Slice::Axial};
	Slice m_lastSlice{Slice::Axial};
	float m_attenuation = 0.1f;
	float m_gain = 0.5f;
	float m_noiseStrength = 0.2f;
	float m_noiseSize = 0.5f;
	float m_maskSuppressionFactor = 0.8f;
	int m_gradientHalfKernelSize = 5;
	std::unique_ptr<GlUltrasoundSimulation> m_simulator;
	std::unique_ptr<UltrasoundSweep> m_singleSliceSweep;
	std::unique_ptr<SyntheticUltrasoundSweepAlgorithm> m_syntheticAlgorithm;
	std::unique_ptr<UltrasoundSweep> m_syntheticSweep;
	std::string m_sweepFailure;
};

}    // namespace Talvoren::US
