#pragma once

#include "sdk/core/Signal.h"
#include "sdk/gl/ParametricDeformation.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Talvoren {
class Data;
class GlImage;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

class UltrasoundSweep;

/// Compression of tissue under an ultrasound probe: points between the two
/// radii around the probe centre are sampled from further out, pulled towards
/// the centre by up to `probeRadiusMax * deformationAmplitude` mm; in mode 4 a
/// lateral bulge follows the beam's depth. Evaluated on the CPU (`displacement`)
/// and in GPU programs through "TalvorenUS/ProbeDeformation.glh".
///
/// Modes: 0 spherical, 1 ellipsoid (elevation ratio from the sweep), 2 manual
/// elevation ratio (an optimiser parameter), 3 as 1 with a skin distance volume
/// on the GPU, 4 spherical with the bulge.
///
/// Optimiser layout: with used parameters (`setUsedParameters`) each label has
/// its own dense position; otherwise the mode fixes it. Mode 4 always uses its
/// own four-value layout, `modifyProbeParameters` or not, for counting,
/// reading and writing alike.
///
/// Changes are announced through `notifyListeners`: kind 0 when the parameter
/// set changes (mode, `modifyProbeParameters`, used parameters), kind 1 when values do.
class GlProbeDeformation
    : public ParametricDeformation
    , public SignalReceiver
{
public:
	/// Where the probe sits in the frames of a sweep (image coordinates, mm).
	struct ProbeFrame
	{
		Eigen::Vector4d centre = Eigen::Vector4d(0, 0, 0, 1);
		double radiusMin = 0.0;
		double radiusMax = 0.0;
		double openingAngle = 0.0;    ///< degrees; 0 unless the fan is convex or sector
	};

	GlProbeDeformation();
	/// Mode 3 with a volume, mode 0 without.
	explicit GlProbeDeformation(std::shared_ptr<SharedImageSet> distanceVolume);
	/// Copies the whole model; the copy follows the same sweep and shares the distance volume.
	GlProbeDeformation(const GlProbeDeformation& other);
	~GlProbeDeformation() override;

	std::unique_ptr<Deformation> clone() const override;
	using Deformation::displacement;
	Eigen::Vector3d displacement(const Eigen::Vector3d& point) const override;
	bool isIdentity() const override;
	void setIdentity() override;
	int dimension() const override { return 3; }
	std::string id() const override { return "GlProbeDeformation"; }

	// Optimiser parameters.
	void setParameters(const std::vector<double>& p) override;
	void parameters(std::vector<double>& out) const override;
	int numberOfParameters() const override;
	/// The row's value in optimiser units; NaN for an unknown label.
	double parameter(const std::string& label) const;
	/// Labels of the rows that exist in the current mode, in table order.
	std::vector<std::string> availableParameters() const;
	/// The used labels, each at its position.
	std::vector<std::string> usedParameters() const;
	/// Chooses the optimiser layout by label; an unknown, inactive or repeated
	/// label refuses the whole list. An empty list restores the default layout.
	bool setUsedParameters(const std::vector<std::string>& labels);

	int mode() const { return m_mode; }
	/// Changes the mode and drops the used parameters that do not exist in it.
	void setMode(int mode);
	bool modifyProbeParameters() const { return m_modifyProbeParameters; }
	void setModifyProbeParameters(bool modify);

	/// Amplitude and non-linearity, both clamped below at 0.
	void setDeformationParameters(double amplitude, double nonLinearity);
	void setProbeParameters(const Eigen::Vector3d& position, double radiusMin, double radiusMax);
	/// Places the probe from a sweep (and attaches it) or from any image set.
	/// What cannot be placed changes nothing.
	virtual void setProbeParameters(SharedImageSet* data);

	void setDistanceVolume(std::shared_ptr<SharedImageSet> volume);
	SharedImageSet* distanceVolume() const { return m_distanceVolume.get(); }
	const UltrasoundSweep* probeSweep() const { return m_probeSweep; }
	const Eigen::Matrix4d& sweepMatrix() const { return m_sweepMatrix; }

	using GlDeformation::setIncludeArguments;
	int setIncludeArguments(GL::Program& program, const SharedImage* image, const std::string& prefix) const override;

	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;

	/// The probe centre and radii that a sweep's frame geometry implies; nothing
	/// when the sweep has no frames or its geometry cannot be expressed in mm.
	static std::optional<ProbeFrame> probeFrameFromSweep(const UltrasoundSweep& sweep);

	void onDataDeleted(const Data* data);

	// The model, read and written directly by the OpenCL form.
	// syncSweepMatrix follows the attached sweep from const evaluations.
	mutable Eigen::Vector3d probePosition = Eigen::Vector3d::Zero();
	double probeRadiusMin = 10.0;
	double probeRadiusMax = 100.0;
	double elevationRatio = 1.0;
	double deformationNonLinearity = 0.0;
	double bulgeAmp = 0.0;
	double bulgeShape = 0.01;
	double deformationAmplitude = 0.0;
	double bulgeOutOfPlaneFactor = 1.0;    ///< the bulge isotropy

protected:
	virtual void syncSweepMatrix() const;

private:
	struct ParameterEntry
	{
		double* value = nullptr;
		std::function<double(double)> toModel;
		std::function<double(double)> fromModel;
		std::function<bool(int)> isActive;
	};
	struct UsedParameter
	{
		int index = 0;
		double* value = nullptr;
	};

	void buildParameterTable();
	void attachSweep(UltrasoundSweep* sweep);
	void notify(int kind) { notifyListeners(DeformationEvent{this, kind}); }
	Eigen::Vector3d radialTerm(const Eigen::Vector3d& x, const Eigen::Matrix3d& R) const;
	Eigen::Vector3d bulgeField(const Eigen::Vector3d& q, const Eigen::Matrix3d& R) const;
	const GlImage* dummyDistanceImage() const;

	int m_mode = 0;
	bool m_modifyProbeParameters = false;
	std::shared_ptr<SharedImageSet> m_distanceVolume;
	mutable std::unique_ptr<GlImage> m_dummyDistanceImage;
	UltrasoundSweep* m_probeSweep = nullptr;
	std::shared_ptr<SignalConnection> m_sweepConnection;
	mutable Eigen::Matrix4d m_sweepMatrix = Eigen::Matrix4d::Identity();
	mutable std::optional<Eigen::Matrix4d> m_unplaceableMatrix;
	std::unordered_map<std::string, UsedParameter> m_usedParameterIndex;
	std::unordered_map<std::string, ParameterEntry> m_parameterTable;
};

}    // namespace Talvoren::US
