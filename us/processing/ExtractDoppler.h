#pragma once

#include "sdk/lib/Algorithm.h"

#include <memory>

namespace Talvoren {
class DataList;
template <typename T>
class TypedImage;
}    // namespace Talvoren

namespace Talvoren::US {

class UltrasoundSweep;

/// Splits grabbed RGB ultrasound frames into their colour-Doppler overlay and
/// the gray B-mode image: a Doppler sweep (the RGB frames with all but the
/// Doppler colours blacked out) and, with `outputBmode`, a B-mode sweep (one
/// gray channel, coloured pixels set to 0). Both keep the input's frames'
/// timestamps, tracking, geometry and ultrasound metadata, since the pixel
/// grid does not change.
class ExtractDoppler : public Algorithm
{
public:
	explicit ExtractDoppler(UltrasoundSweep& sweep);
	~ExtractDoppler() override;

	/// Exactly one non-empty ultrasound sweep whose first frame has 3 channels.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	/// Status 0; 1 (and no outputs) when a frame is not 8-bit RGB.
	void compute() override;
	/// The Doppler sweep first, the B-mode sweep second (empty without it).
	OwningDataList takeOutput() override;

	/// Classifies every pixel of an 8-bit RGB frame. A pixel is gray when no
	/// two channels differ by more than `colorThreshold`; a coloured pixel is
	/// Doppler unless `limitColors` is set and it is greenish (8 g >= 5 (r + b):
	/// annotations, traces). Outputs asked for are newly allocated and owned
	/// by the caller: `colorOut` the frame with non-Doppler pixels black,
	/// `bmodeOut` one channel with the gray value (mean, truncated) or 0,
	/// `grayMaskOut` 1 for gray pixels. False (nothing touched) for a frame
	/// without exactly 3 channels.
	static bool processFrame(const TypedImage<unsigned char>& frame, TypedImage<unsigned char>** colorOut,
	                         TypedImage<unsigned char>** bmodeOut, TypedImage<unsigned char>** grayMaskOut, int colorThreshold,
	                         bool limitColors);

	int colorThreshold = 18;
	bool limitColors = true;
	bool outputBmode = true;

private:
	UltrasoundSweep& m_sweep;
	std::unique_ptr<UltrasoundSweep> m_doppler;
	std::unique_ptr<UltrasoundSweep> m_bmode;
};

}    // namespace Talvoren::US
