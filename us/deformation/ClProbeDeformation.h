#pragma once

#include "sdk/cl/ClDeformation.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {
class ClImage;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

class GlProbeDeformation;
class UltrasoundSweep;

/// The probe compression of `GlProbeDeformation` as OpenCL snippets for a
/// registration kernel, with two parameters per batch: the amplitude alpha
/// (optimiser value alpha x 100) and the non-linearity exponent beta
/// (optimiser value beta; the model's `deformationNonLinearity` is beta / 10).
///
/// The probe placement and the two radii come from the model at
/// construction and stay fixed: the model handed back (`getDeformation`,
/// `displacePoint`) keeps them, so it moves points as the kernel did. The
/// elevation ratio and the bulge of the model are not evaluated here.
///
/// The moving image or sweep passed in must outlive the object.
class ClProbeDeformation : public ClDeformation
{
public:
	/// `worldToPixel` maps world points into the moving image's pixels. A
	/// given `probe` is copied with its placement; without one the default
	/// model is placed from the data.
	ClProbeDeformation(SharedImageSet& image, const Eigen::Matrix4d& worldToPixel, const GlProbeDeformation* probe);
	ClProbeDeformation(UltrasoundSweep& sweep, const Eigen::Matrix4d& worldToPixel, const GlProbeDeformation* probe);
	~ClProbeDeformation() override;

	std::string argumentDefinitions() const override;
	std::string displacementCode() const override;
	/// Throws std::invalid_argument, before touching the kernel, when there
	/// are no batches or a batch has no two values at `offset`.
	int addArguments(ClKernel& kernel, int first, const std::vector<Eigen::VectorXd>& batchParameters, int offset) override;
	std::unique_ptr<Deformation> getDeformation() override;
	Eigen::Vector3d displacePoint(const Eigen::Vector3d& point) override;
	void setParameters(const double* in) override;
	void getParameters(double* out) const override;
	std::string gradientCode() const override;
	std::string functionsCode() const override;
	std::vector<OptimizationParameter> parameters() const override;

	/// The model as it was last synchronised.
	const GlProbeDeformation& model() const { return *m_model; }
	/// The device buffer of the batches' parameters (alpha, beta per batch); null before the first `addArguments`.
	const ClImage* batchParameterImage() const { return m_batchParameters.get(); }
	const Eigen::Vector3d& probeOriginPixel() const { return m_probeOriginPx; }
	double radiusMin() const { return m_r; }
	double radiusMax() const { return m_R; }

private:
	ClProbeDeformation(SharedImageSet* image, UltrasoundSweep* sweep, const Eigen::Matrix4d& worldToPixel, const GlProbeDeformation* probe);
	void copyParametersToGl();

	std::unique_ptr<GlProbeDeformation> m_model;
	std::unique_ptr<ClImage> m_batchParameters;
	UltrasoundSweep* m_sweep = nullptr;
	SharedImageSet* m_image = nullptr;
	bool m_modelGiven = false;
	Eigen::Vector3d m_probePosition = Eigen::Vector3d::Zero();
	Eigen::Vector3d m_probeOriginPx = Eigen::Vector3d::Zero();
	double m_r = 0.0;
	double m_R = 0.0;
	double m_alpha = 0.0;
	double m_beta = 0.0;
};

}    // namespace Talvoren::US
