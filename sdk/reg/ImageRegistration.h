#pragma once

#include "sdk/core/Properties.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/reg/ParametricImageRegistration.h"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Talvoren {

class ErrorFunction;
class ParametricDeformation;
class SharedImage;

/// The parametric part of a registration of two volumes: image 1 (the
/// ultrasound) gives the grid on which image 2 (CT, MR or another
/// ultrasound) is sampled at every evaluation, and either of them moves.
///
/// Parameters: translation X, Y, Z (mm) and rotation X, Y, Z (degrees) of a
/// change in world coordinates about the reference coordinate system; with
/// `setAffine(true)` six more, scale X, Y, Z (percent: 1 is a scale of
/// 1.01) and shear XY, XZ, YZ (percent: 1 is a shear of 0.01). Any further
/// parameters of the optimiser go, in their order, to the extra-parameter
/// function (a deformation, a gating offset).
///
/// Similarity ("mode" of `similarityParameters`): 4 LC2 over cubic patches
/// of (2·"patchSize" + 1)³ voxels (default), 2 NCC over all valid voxels.
/// A voxel of image 1 holds data inside image 1's own mask and, with
/// `setIgnoreZeros(true)`, when its value is not exactly 0; image 2 covers
/// it inside its extent (and inside its mask with "useImg2Mask"). For LC2 a
/// voxel with data that image 2 does not cover keeps its weight and scores
/// 0; the other measures compare covered voxels only.
class ParametricVolumeRegistration : public ParametricImageRegistration
{
public:
	/// Neither set is owned; image 1 and image 2 must outlive the registration.
	ParametricVolumeRegistration(SharedImageSet& image1, SharedImageSet& image2, bool moveImage2);
	~ParametricVolumeRegistration() override;

	SharedImageSet& image1() const { return m_image1; }
	SharedImageSet& image2() const { return m_image2; }
	bool movesImage2() const { return m_moveImage2; }

	int numberOfParameters() const override { return baseParameters() + m_extraCount; }
	int baseParameters() const { return m_affine ? 12 : 6; }

	/// Whether the scale and shear parameters follow the rigid ones.
	void setAffine(bool affine) { m_affine = affine; }
	bool affine() const { return m_affine; }
	/// The coordinate system the parameters act in: a parameter change P
	/// moves the moving image by R · P · R⁻¹ in world coordinates.
	void setReferenceCoordinateSystem(const Eigen::Matrix4d& reference) { m_reference = reference; }
	const Eigen::Matrix4d& referenceCoordinateSystem() const { return m_reference; }
	/// Per-voxel weights of image 1 (on its grid; null: 1) and of image 2
	/// (taken where image 2 is sampled; null: 1). Not owned.
	void setWeights(const SharedImage* weight1, const SharedImage* weight2);
	/// Image 2 sampled linearly between voxel centres (true, the default)
	/// or at the nearest voxel.
	void setUseLinear(bool linear) { m_linear = linear; }
	bool useLinear() const { return m_linear; }
	/// Image-1 voxels of exactly 0 hold no data.
	void setIgnoreZeros(bool ignore) { m_ignoreZeros = ignore; }
	bool ignoreZeros() const { return m_ignoreZeros; }
	/// Handed to the optimiser for each `compute` (not owned, may be null).
	void setPenaltyProvider(ErrorFunction* provider) { m_penalty = provider; }
	ErrorFunction* penaltyProvider() const { return m_penalty; }
	/// "mode" (4 LC2, 2 NCC), "patchSize" (the LC2 patch radius, 3),
	/// "useImg2Mask" (false).
	Properties& similarityParameters() { return m_similarity; }
	const Properties& similarityParameters() const { return m_similarity; }
	/// Parameters beyond the pose: their count and what applies them
	/// (called before every evaluation with the values, and once more with
	/// the best ones at the end).
	void setExtraParameters(int count, std::function<void(const double*)> apply);
	int extraParameters() const { return m_extraCount; }

	/// The similarity with both images where they stand now.
	double currentSimilarity();

protected:
	Eigen::Matrix4d poseFor(const double* parameters) const override;
	double similarity(const Eigen::Matrix4d& movingPose) override;
	std::vector<double> defaultSteps() const override;
	bool prepare() override;
	void applyParameters(const double* parameters) override;

private:
	SharedImageSet& m_image1;
	SharedImageSet& m_image2;
	bool m_moveImage2;
	bool m_affine = false;
	bool m_linear = true;
	bool m_ignoreZeros = false;
	Eigen::Matrix4d m_reference = Eigen::Matrix4d::Identity();
	const SharedImage* m_weight1 = nullptr;
	const SharedImage* m_weight2 = nullptr;
	ErrorFunction* m_penalty = nullptr;
	Properties m_similarity;
	int m_extraCount = 0;
	std::function<void(const double*)> m_applyExtra;

	// Prepared for the evaluations.
	struct Prepared;
	std::unique_ptr<Prepared> m_prepared;
};

/// A registration of two volumes as an algorithm: image 1 (ultrasound) and
/// image 2 (CT, MR), one of them moving, with a transformation model:
/// 0 linear (rigid, or affine with `parametric()->setAffine(true)`), 7 linear
/// plus a gating offset (written to image 1's `GatingMetadata`), 8 linear
/// plus image 2's parametric deformation. The optimiser's parameters beyond
/// the pose go to the model's extras in that order (deformation, then the
/// gating offset); extras the model does not have are left alone.
///
/// Configured from a block with "similarity" and "Optimizer" sub-blocks.
/// After `compute` the moving image stands at the optimiser's best
/// parameters; status 0, or 1 with a message when nothing could be compared.
class ImageRegistration : public Algorithm
{
public:
	enum TransformationModel : int
	{
		Linear = 0,
		LinearWithGatingOffset = 7,
		LinearWithDeformation = 8
	};

	/// `moveImage2`: image 2 moves (true) or image 1 does (false).
	ImageRegistration(SharedImageSet& image1, SharedImageSet& image2, int transformationModel = Linear, bool moveImage2 = true);
	~ImageRegistration() override;

	SharedImageSet& image1() const { return m_parametric->image1(); }
	SharedImageSet& image2() const { return m_parametric->image2(); }
	int transformationModel() const { return m_model; }

	/// Bit 16: image-1 voxels of exactly 0 hold no data.
	void setPreprocessingOptions(int options);
	int preprocessingOptions() const { return m_preprocessing; }

	ParametricVolumeRegistration* parametric() const { return m_parametric.get(); }

	Optimizer* optimizer() const { return m_optimizer.get(); }
	std::shared_ptr<Optimizer> sharedOptimizer() const { return m_optimizer; }
	/// The optimiser of the next `compute`: at least the pose's parameters;
	/// null lets `compute` make one (BOBYQA over the pose).
	void setOptimizer(std::shared_ptr<Optimizer> optimizer) { m_optimizer = std::move(optimizer); }

	/// The deformation count that model 8 offers (0 for the other models).
	int deformationParameters() const;

	void compute() override;
	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;
	/// Every setting `configure` reads, with the values of a new
	/// registration: for an owner that keeps a block of these settings and
	/// hands it to a registration it makes later.
	static Properties acceptedSettings();

private:
	ParametricDeformation* image2Deformation() const;

	int m_model;
	int m_preprocessing = 0;
	std::unique_ptr<ParametricVolumeRegistration> m_parametric;
	std::shared_ptr<Optimizer> m_optimizer;
	std::vector<double> m_deformationReference;
	double m_gatingReference = 0.0;
};

}    // namespace Talvoren
