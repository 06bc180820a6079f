/*
 * Walks the movie groups, movies and SimplexMovies of a data set and turns each SimplexMovie into
 * an image set. What a movie node says is read once into a MovieState and shared by its
 * SimplexMovies; the frame reader and the computed geometry then feed readFrames. 2D results
 * without an Echo3D type are gathered in one raw data component, added to the loaded set at the
 * end, while the others are returned. The "dicomRoi" property of the loaded set is an input here,
 * so whatever writes it has to run first.
 */
#include "us/dicom/UltrasoundGEModule.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/AutoWindow.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/dicom/GeFrameReader.h"
#include "us/dicom/GeMovieGeometry.h"
#include "us/dicom/GeMovieNode.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/RawDataComponent.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace Talvoren::Dicom {

namespace {

constexpr const char* ultrasoundGEModuleCategory = "US.DicomGE";
constexpr double pi = 3.14159265358979323846;

/// What one Movie gives all its SimplexMovies.
struct MovieState
{
	int index = 0;
	bool leftRight = false;
	// Corners x0, y0, x1, y1 in pixels of the loaded set; stays empty when that set has no
	// "dicomRoi".
	std::vector<int> roi;
	int markRow = -2;
	std::string echoType;
	// Zero unless the type is "Post3D" and all three sizes were found.
	Eigen::Vector3i echoDimensions = Eigen::Vector3i::Zero();
	Eigen::Vector3d echoSpacing = Eigen::Vector3d::Ones();
};

MovieState readMovie(const GeMovieNode& movie, int index, const SharedImageSet& loaded)
{
	MovieState state;
	state.index = index;
	movie.boolParameter("LeftRight", state.leftRight);
	Eigen::Vector4i roi;
	if (loaded.properties().param("dicomRoi", roi))
		state.roi = {roi[0], roi[1], roi[2], roi[3]};
	if (movie.stringParameter("#Echo3D.ThreeDType", GeMovieNode::TextValue, state.echoType) && !state.echoType.empty())
		TALVOREN_LOG(Log::Info, ultrasoundGEModuleCategory) << "Movie #" << index << ": Found Echo3D type " << state.echoType;
	// Other Echo3D types keep zero dimensions and unit spacing, but their non-empty type still
	// sends them down the volume path in readFrames.
	if (state.echoType != "Post3D")
		return state;

	const char* axes[] = {"X", "Y", "Z"};
	bool allDimensions = true, allSpacing = true;
	for (int i = 0; i < 3; ++i)
	{
		// The &= does not short-circuit, so the remaining axes are still read after one is
		// missing.
		allDimensions &= movie.intParameter(std::string("#Echo3D_PP_Tolume0.Size") + axes[i], GeMovieNode::SignedValue, state.echoDimensions[i]);
		allSpacing &= movie.doubleParameter(std::string("#Echo3D_PP_Tolume0.") + axes[i], state.echoSpacing[i]);
	}
	if (!allDimensions)
	{
		TALVOREN_LOG(Log::Warning, ultrasoundGEModuleCategory) << "Did not find Echo3D dimensions";
		// A partial size is dropped as a whole: the frame reader gets three sizes that were read,
		// or zeros.
		state.echoDimensions.setZero();
	}
	if (!allSpacing)
		TALVOREN_LOG(Log::Warning, ultrasoundGEModuleCategory) << "Did not find Echo3D spacing";
	// The pose is only checked for: the volume gets a fixed orientation.
	int found = 0;
	double unused = 0.0;
	for (int k = 1; k <= 9; ++k)
		found += movie.doubleParameter("#Echo3D_PP.PosMat_Mat" + std::to_string(k), unused) ? 1 : 0;
	for (int k = 0; k <= 2; ++k)
		found += movie.doubleParameter("#Echo3D_PP.PosMat_Pos" + std::to_string(k), unused) ? 1 : 0;
	// Nine matrix entries plus three position entries make a complete pose.
	if (found < 12)
		TALVOREN_LOG(Log::Warning, ultrasoundGEModuleCategory) << "Did not find Echo3D matrix";
	return state;
}

/// The block that 3D scan conversion reads from a scanline volume.
void writeScanlineMetaData(const GeMovieNode& node, SharedImageSet& set)
{
	double width = 0.0, elevationWidth = 0.0, tilt = 0.0, elevationTilt = 0.0, start = 0.0, end = 0.0;
	node.doubleParameter("Width", width);
	node.doubleParameter("ElevationWidth", elevationWidth);
	node.doubleParameter("Tilt", tilt);
	node.doubleParameter("ElevationTilt", elevationTilt);
	const bool hasStart = node.doubleParameter("DepthStart", start);
	const bool hasEnd = node.doubleParameter("DepthEnd", end);
	Properties* block = set.properties().subProperties("MetaData", true);
	// The node holds radians and metres, the block degrees and millimetres. Width 1.2 without tilt
	// gives a span of 68.75 and a minimum of -34.38 degrees; DepthStart 0.01 then gives
	// beamAxialMin 10 and zAxialMin cos(-34.38 degrees) * 10 = 8.25.
	const double degrees = 180.0 / pi;
	const double lateralSpan = width * degrees;
	// The sector is centred on zero and then moved by the tilt, a positive tilt towards negative
	// angles.
	const double lateralMin = -lateralSpan * 0.5 - tilt * degrees;
	const double zSpan = elevationWidth * degrees;
	block->setParam("beamLateralSpan", lateralSpan);
	block->setParam("beamLateralMin", lateralMin);
	block->setParam("zLateralSpan", zSpan);
	block->setParam("zLateralMin", -zSpan * 0.5 - elevationTilt * degrees);
	// With one depth missing the difference would be taken against the 0.0 default, so the span is
	// written as 0 instead.
	block->setParam("beamAxialSpan", hasStart && hasEnd ? (end - start) * 1000.0 : 0.0);
	block->setParam("beamAxialMin", start * 1000.0);
	block->setParam("zAxialMin", std::cos(lateralMin / degrees) * start * 1000.0);
}

/// Reads the frames of one SimplexMovie into a new set; the set is empty
/// when no frame could be read.
std::unique_ptr<SharedImageSet> readFrames(GeFrameReader& reader, const MovieState& movie, const GeMovieGeometry::Result& geometry)
{
	auto set = std::make_unique<SharedImageSet>();
	// An Echo3D movie counts as a volume even when it is a single slice deep.
	const bool is2D = reader.dimensions()[2] == 1 && movie.echoType.empty();
	while (!reader.finished())
	{
		// A null frame does not end the loop, only finished() does; the set can therefore hold
		// fewer frames than the movie.
		std::unique_ptr<MemImage> frame = reader.nextFrame();
		if (!frame)
			continue;
		std::unique_ptr<MemImage> image;
		if (is2D)
		{
			// Scanlines run down the image, as in the B-mode picture.
			image = ImageProcessing::createRotated(*frame, 2, 90, 0);
			// Axis 0 is the lateral one only after the rotation, so the mirroring has to come
			// second.
			if (movie.leftRight)
				ImageProcessing::computeFlipped(*image, 0);
			if (geometry.lateralSpacing > 0.0 && geometry.axialSpacing > 0.0)
				image->setSpacing(Eigen::Vector3d(geometry.lateralSpacing, geometry.axialSpacing, 1.0), geometry.linearScan);
		}
		else
		{
			image = frame->clone();
			if (movie.echoType == "Post3D")
				image->setSpacing(movie.echoSpacing, true);
			// Volumes are mirrored along y whatever LeftRight says; that flag is applied to 2D
			// frames only.
			ImageProcessing::computeFlipped(*image, 1);
		}
		set->add(std::shared_ptr<MemImage>(std::move(image)));
	}
	return set;
}

}    // namespace

UltrasoundGEModule::UltrasoundGEModule(DatasetModuleList& list) : Module(list, 1) {}

UltrasoundGEModule::~UltrasoundGEModule() = default;

std::vector<std::unique_ptr<SharedImageSet>> UltrasoundGEModule::loadMovies(SharedImageSet& loaded)
{
	std::vector<std::unique_ptr<SharedImageSet>> result;
	if (!dataset() || loaded.empty())
		return result;
	auto raw = std::make_unique<US::RawDataComponent>();
	GeMovieNode root(*dataset());
	while (GeMovieNode* group = root.nextMovieGroup())
	{
		if (root.childIndex() > 0)
			TALVOREN_LOG(Log::Warning, ultrasoundGEModuleCategory) << "Found MovieGroup #" << root.childIndex();
		while (GeMovieNode* movieNode = group->nextMovie())
		{
			// The index counts within the movie group, so log lines from two groups can carry the
			// same movie number.
			MovieState movie = readMovie(*movieNode, group->childIndex(), loaded);
			while (GeMovieNode* simplex = movieNode->nextSimplexMovie())
			{
				// Taken outside the try block so that the catch handler can still name the
				// SimplexMovie.
				const int simplexIndex = movieNode->childIndex();
				std::unique_ptr<SharedImageSet> set;
				try
				{
					GeFrameReader reader(*simplex, movie.echoDimensions);
					const Eigen::Vector3i grid = reader.dimensions();
					GeMovieGeometry::Result geometry = GeMovieGeometry::compute(*simplex, grid, loaded, movie.roi, movie.markRow);
					set = readFrames(reader, movie, geometry);
					// The scanline block is for volumes without an Echo3D type whose node has an
					// elevation width.
					if (grid[2] > 1 && movie.echoType.empty() && simplex->hasParameter("ElevationWidth"))
						writeScanlineMetaData(*simplex, *set);
					// The geometry is moved away here, so this has to follow readFrames, which
					// still needs its spacings.
					GeMovieGeometry::attach(std::move(geometry.geometry), *set, loaded);
				}
				catch (const std::exception& e)
				{
					// One unreadable movie must not cost the others or the B-mode image.
					TALVOREN_LOG(Log::Warning, ultrasoundGEModuleCategory)
						<< "Skipped Movie #" << movie.index << " SimplexMovie #" << simplexIndex << ": " << e.what();
					continue;
				}
				if (set->empty())
				{
					TALVOREN_LOG(Log::Warning, ultrasoundGEModuleCategory) << "Could not load Movie #" << movie.index << " SimplexMovie #" << simplexIndex;
					continue;
				}
				set->properties().setParam("topDown", 1);
				if (movie.echoType.empty() && set->get(0)->dimension() == 2)
				{
					set->setModality(Data::Ultrasound);
					std::string sampleType;
					if (simplex->stringParameter("SampleType", GeMovieNode::TextValue, sampleType) && !sampleType.empty())
						set->setName(sampleType);
					double tilt = 0.0;
					if (simplex->doubleParameter("Tilt", tilt))
					{
						// A Tilt of 0.1745 gives 9.998 degrees: the block keeps that value, while
						// the name of a "Tissue..." movie is rounded to "Tissue 10 deg".
						const double degrees = tilt * 180.0 / pi;
						set->properties().subProperties("MetaData", true)->setParam("tilt", degrees);
						if (sampleType.rfind("Tissue", 0) == 0)
							set->setName("Tissue " + std::to_string(std::lround(degrees)) + " deg");
					}
					// Only a sample type starting with "IQ" makes IQ data; a missing or unknown
					// one counts as tissue.
					const auto type = sampleType.rfind("IQ", 0) == 0 ? US::RawDataComponent::IQ : US::RawDataComponent::Tissue;
					// The set is moved away here, so the loop must continue before the volume code
					// below uses it.
					raw->addRawData(std::move(set), type);
					continue;
				}
				if (set->get(0)->typeSize() == 2)
				{
					set->setModality(Data::CT);
					set->prepare(false);
					Utils::autoWindow(*set, true, true, 0.01, 0.001);
				}
				else
					set->setModality(Data::Ultrasound);
				// Only a lone Echo3D image gets the half turn about y; scanline volumes and sets
				// of several images keep their matrix.
				if (!movie.echoType.empty() && set->size() == 1)
					set->setMatrix(Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 180.0, 0.0)));
				result.push_back(std::move(set));
			}
		}
	}
	// Without any 2D movie the loaded set gets no empty component.
	if (raw->size() > 0)
		loaded.components().add(std::move(raw));
	return result;
}

}    // namespace Talvoren::Dicom
