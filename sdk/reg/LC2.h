#pragma once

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
};

}    // namespace Talvoren
