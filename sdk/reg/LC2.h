#pragma once

#include <cstdint>
#include <vector>

namespace Talvoren {

template <typename T>
class TypedImage;

/// Linear correlation of linear combination: how well the ultrasound frame
/// is explained, patch by patch, as a·I + b·|∇I| + c of another modality's
/// intensity I and its gradient magnitude. Each patch's value
/// 1 − Σ residual² / (n · Var(US)) is weighted by the patch's ultrasound
/// variance, so flat patches count little. Larger is better (at most 1).
class LC2
{
public:
	/// Over a float image of four channels (0 intensity, 1 ultrasound,
	/// 2 gradient magnitude, 3 weight, pixels of weight 0 left out), with
	/// square patches of `patchSize` pixels (odd; an even size takes the next
	/// odd one) centred on every pixel. `perPixel`, when given, receives each
	/// patch's value at its centre (a one-channel image of the same size).
	/// `weight` receives the sum of the patch weights; the result is the
	/// weighted mean, 0 when the weights sum to 0.
	static double compute(int patchSize, const TypedImage<float>& image, TypedImage<float>* perPixel = nullptr, double* weight = nullptr);

	/// The same over separate arrays of width × height values.
	static double compute(int patchSize, int width, int height, const float* intensity, const float* ultrasound, const float* gradient,
	                      const float* weights, std::vector<float>* perPixel, double* weight);

	/// A volume pair on one grid, width × height × slices values each, x
	/// fastest. `weights` (null: 1 everywhere) scales each voxel's share as a
	/// patch centre; `valid` (null: all) says which voxels hold ultrasound
	/// data: no other voxel enters a patch or centres one; `covered` (null:
	/// all) says which of them the other volume covers.
	struct Volume
	{
		int width = 0, height = 0, slices = 0;
		const float* intensity = nullptr;     ///< the other modality (CT, MR)
		const float* ultrasound = nullptr;
		const float* gradient = nullptr;      ///< |∇intensity|
		const float* weights = nullptr;
		const std::uint8_t* valid = nullptr;
		const std::uint8_t* covered = nullptr;
		std::size_t size() const { return std::size_t(width) * std::size_t(height) * std::size_t(slices); }
	};

	/// LC2 over cubic patches of (2·radius + 1)³ voxels: per valid voxel the
	/// least-squares fit ultrasound ≈ α·intensity + β·gradient + γ over the
	/// covered voxels of its patch, the patch's value the share of the
	/// ultrasound's variance over all its valid voxels that the fit explains
	/// (uncovered voxels count as unexplained); each centre weighs the ultrasound's variance over all valid voxels of
	/// its patch times its weight, and a centre the other volume does not
	/// cover keeps that weight and scores 0. The result is the weighted mean
	/// (0 when the weights sum to 0). The moments of every patch come from
	/// running box sums, so the cost per voxel does not grow with the
	/// radius. `perVoxel` and `weight` as in the 2D form.
	static double computeVolume(int radius, const Volume& volume, std::vector<float>* perVoxel = nullptr, double* weight = nullptr);

	/// The buffers `computeVolume` sums in (per thread: the box sums of the
	/// slices its running sum along z holds, of the rows its running sum down
	/// the columns holds, of the patches, one row's moments and the columns'
	/// running sums). A caller that computes the measure
	/// again and again (a registration's evaluations) keeps one, so that they
	/// are allocated once instead of at every call; the result is the same.
	struct Workspace
	{
		struct Buffers
		{
			std::vector<double> slabs, rows, box, line, column;
			/// What each voxel of `line` holds (0 nothing, 1 the ultrasound's
			/// moments, 2 all), and whether each row of `rows` holds any.
			std::vector<std::uint8_t> kinds, rowsWithData;
		};
		std::vector<Buffers> threads;
		/// The box sums of a slab's slices and its patch box, where all the
		/// threads work on one slab at a time.
		std::vector<double> sharedSlices, sharedBox;
		/// Each slice's sums of the values and of their squares (the
		/// offsets and floors), and each row's weighted sum and weight, which
		/// the team fills together.
		std::vector<double> sliceSums, sliceSquares, rowSums, rowWeights;
	};
	/// `computeVolume` in the buffers of `workspace`.
	static double computeVolume(int radius, const Volume& volume, Workspace& workspace, std::vector<float>* perVoxel = nullptr, double* weight = nullptr);

	/// `computeVolume` run by a team of threads that is already at work:
	/// every thread of the enclosing parallel region calls it with the same
	/// arguments, and the team shares the work with no region of its own (a
	/// caller that resamples a volume and scores it, again and again, wakes
	/// its threads once for both). Outside a parallel region it runs on the
	/// calling thread alone. The region's primary thread (number 0) gets the
	/// value and writes `weight`; the others get 0 and may go on before it
	/// has summed the value. The team waits for all its threads before any
	/// of them reads the volume, so that a caller that has just filled it
	/// in a loop shared by the team need not wait at that loop's end. The
	/// same value bit for bit as `computeVolume`, for any size of team.
	static double computeVolumeInTeam(int radius, const Volume& volume, Workspace& workspace, std::vector<float>* perVoxel = nullptr,
	                                  double* weight = nullptr);

	/// Volumes of fewer voxels are best scored on one thread: waking a team
	/// for each costs more than it saves.
	static constexpr std::size_t kParallelVoxels = 32768;

	/// The same measure summed patch by patch (cost growing with the
	/// patch's volume): the reference the box sums are held to.
	static double computeVolumeByPatches(int radius, const Volume& volume, std::vector<float>* perVoxel = nullptr, double* weight = nullptr);

	/// |∇values| by central differences (one-sided at the borders) in
	/// values per millimetre, over a width × height × slices grid.
	static std::vector<float> gradientMagnitude(int width, int height, int slices, const double spacing[3], const float* values);
};

}    // namespace Talvoren
