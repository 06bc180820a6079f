#pragma once

#include "sdk/dicom/Element.h"
#include "sdk/dicom/Module.h"

#include <string>
#include <vector>

class DcmPixelData;

namespace Talvoren::Dicom {

/// The elements that say how the pixels of an image data set are stored
/// and what they mean: layout, colour, value mapping, spacing and frame
/// times.
class ImagePixelModule : public Module
{
public:
	ImagePixelModule(DatasetModuleList& list, int type);

	Element<int> samplesPerPixel;
	Element<std::string> photometricInterpretation;
	Element<int> rows;
	Element<int> columns;
	Element<int> bitsAllocated;
	Element<int> bitsStored;
	Element<int> highBit;
	Element<int> pixelRepresentation;
	Element<int> planarConfiguration;
	Element<int> numberOfFrames;
	Element<DcmPixelData*> pixelData;
	Element<std::vector<double>> pixelSpacing;
	Element<double> rescaleSlope;
	Element<double> rescaleIntercept;
	Element<double> frameTime;
	Element<std::vector<double>> frameTimeVector;
	Element<std::vector<int>> redPaletteDescriptor;
	Element<std::vector<int>> greenPaletteDescriptor;
	Element<std::vector<int>> bluePaletteDescriptor;
};

}    // namespace Talvoren::Dicom
