/*
 * Turns the 3D movies of a GE data set into sets of scanline volumes and, on request, into
 * scan-converted ones. A walk over the parameters alone decides in split whether a data set is
 * taken, and is repeated before reading. Reading then walks the tree again, makes one set with
 * probe geometry from each usable movie and skips the others. Scan conversion works on the
 * finished scanline sets, so load keeps them until it is done and then hands over what was asked
 * for.
 */
#include "us/dicom/GeVividScanlineVolumeDatasetHandler.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/dicom/CommonModule.h"
#include "sdk/dicom/DatasetModuleList.h"
#include "sdk/dicom/ImageInfoDataComponent.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/dicom/GeFrameReader.h"
#include "us/dicom/GeMovieNode.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <cmath>
#include <numbers>

namespace Talvoren::US {

namespace {

constexpr const char* geVividScanlineVolumeDatasetHandlerCategory = "US.DicomGeVividScanlineVolume";

double degrees(double radians)
{
	return radians * 180.0 / std::numbers::pi;
}

/// Calls `f` with every SimplexMovie and its index within its Movie, in file
/// order, until it returns false.
template <typename F>
void forEachSimplexMovie(DcmDataset& dataset, F&& f)
{
	// The node passed to f lives only until the next step, so f must not keep it. The return below
	// leaves all three loops at once.
	Dicom::GeMovieNode root(dataset);
	while (Dicom::GeMovieNode* group = root.nextMovieGroup())
		while (Dicom::GeMovieNode* movie = group->nextMovie())
			while (Dicom::GeMovieNode* simplex = movie->nextSimplexMovie())
				if (!f(*simplex, movie->childIndex()))
					return;
}

/// The scanline set of one SimplexMovie, or null when it is skipped.
std::unique_ptr<SharedImageSet> readSimplexMovie(Dicom::GeMovieNode& simplex, int index)
{
	// The reader's constructor throws when a movie has no grid or frame data; caught here, that
	// costs this movie only and the walk goes on.
	std::unique_ptr<Dicom::GeFrameReader> reader;
	try
	{
		reader = std::make_unique<Dicom::GeFrameReader>(simplex);
	}
	catch (const std::exception& e)
	{
		Log::logf(Log::Warning, "US.DicomGE", "Simplex movie buffer error: {}", e.what());
		return nullptr;
	}
	const Eigen::Vector3i grid = reader->dimensions();
	if (grid.x() < 2 || grid.y() < 2)
	{
		// A movie that says it spans an elevation but whose grid holds no
		// frame of scanlines is damaged, not a 2D movie beside the volumes.
		Log::logf(Log::Warning, geVividScanlineVolumeDatasetHandlerCategory,
		          "SimplexMovie #{} has a GridSize of {} x {} x {}: fewer than 2 samples along a scanline or 2 scanlines hold no frame, so it "
		          "was not loaded",
		          index, grid.x(), grid.y(), grid.z());
		return nullptr;
	}
	if (grid.z() < 2)
	{
		Log::logf(Log::Diagnostic, geVividScanlineVolumeDatasetHandlerCategory, "SimplexMovie #{} does not contain 3D data, skipping", index);
		return nullptr;
	}
	double depthEnd = 0.0, depthStart = 0.0, width = 0.0, elevationWidth = 0.0, tilt = 0.0, elevationTilt = 0.0;
	if (!simplex.doubleParameter("DepthEnd", depthEnd) || !simplex.doubleParameter("DepthStart", depthStart))
	{
		Log::logf(Log::Error, geVividScanlineVolumeDatasetHandlerCategory, "SimplexMovie #{} does not contain DepthStart/End parameters, cannot load scanline data", index);
		return nullptr;
	}
	if (!simplex.doubleParameter("Width", width))
	{
		Log::logf(Log::Error, geVividScanlineVolumeDatasetHandlerCategory, "SimplexMovie #{} does not contain Width parameter, cannot load scanline data", index);
		return nullptr;
	}
	if (!simplex.doubleParameter("ElevationWidth", elevationWidth))
	{
		Log::logf(Log::Error, geVividScanlineVolumeDatasetHandlerCategory, "SimplexMovie #{} does not contain ElevationWidth parameter, cannot load scanline data", index);
		return nullptr;
	}
	// Both tilts are optional: a failed read leaves them at 0, which centres the fan.
	simplex.doubleParameter("Tilt", tilt);
	simplex.doubleParameter("ElevationTilt", elevationTilt);

	ScanlineGeometry geometry;
	geometry.lateralSpan = degrees(width);
	geometry.elevationalSpan = degrees(elevationWidth);
	// The fan is centred and then shifted against the tilt: a Width of pi/2 with a Tilt of pi/18
	// spans 90 degrees and starts at -45 - 10 = -55.
	geometry.lateralMin = -geometry.lateralSpan * 0.5 - degrees(tilt);
	geometry.elevationalMin = -geometry.elevationalSpan * 0.5 - degrees(elevationTilt);
	// The factor 1000 turns the file's depths into millimetres, so a DepthStart of 0.01 becomes
	// 10.
	const double startDepth = depthStart * 1000.0;
	geometry.axialMin = startDepth;
	geometry.axialSpan = (depthEnd - depthStart) * 1000.0;
	// The start depth at the fan's lateral edge, projected on the central axis: a start of 10 at
	// -60 degrees gives 5.
	geometry.zAxialMin = std::cos(geometry.lateralMin * std::numbers::pi / 180.0) * startDepth;
	geometry.beamStartDepth = startDepth;
	geometry.beamEndDepth = startDepth + geometry.axialSpan;
	geometry.pyramidMode = false;

	auto set = std::make_unique<SharedImageSet>();
	geometry.applyTo(*set);
	// The loop follows finished, not the returned pointer: a null frame may be one the reader has
	// counted but cannot represent, with others after it.
	while (!reader->finished())
	{
		std::unique_ptr<MemImage> frame = reader->nextFrame();
		if (!frame)
			continue;
		// The reader's frames view the data set: each gets a copy of its own.
		std::unique_ptr<MemImage> copy = frame->clone();
		// The flip has to work on the copy, as flipping the reader's frame would change the data
		// set itself.
		ImageProcessing::computeFlipped(*copy, 1);
		set->add(std::shared_ptr<MemImage>(std::move(copy)));
	}
	if (set->empty())
		return nullptr;
	return set;
}

}    // namespace

GeVividScanlineVolumeDatasetHandler::GeVividScanlineVolumeDatasetHandler() = default;

GeVividScanlineVolumeDatasetHandler::~GeVividScanlineVolumeDatasetHandler() = default;

// With no output wanted the list is passed on as it is. Otherwise null entries are dropped, and a
// data set with volumes lands in both lists when the screen capture is wanted too.
Dicom::DatasetHandler::Split GeVividScanlineVolumeDatasetHandler::split(const Datasets& datasets)
{
	Split result;
	if (!wantsOutput())
	{
		result.rest = datasets;
		return result;
	}
	for (const auto& dataset : datasets)
	{
		if (!dataset)
			continue;
		if (hasGeVividVolumeData(*dataset))
		{
			result.taken.push_back(dataset);
			if (loadScreencapture.value())
				result.rest.push_back(dataset);
		}
		else
			result.rest.push_back(dataset);
	}
	return result;
}

// Reads parameters but no frames. Returning !found ends the walk at the first match, so a later
// movie cannot overwrite the result.
bool GeVividScanlineVolumeDatasetHandler::hasGeVividVolumeData(DcmDataset& dataset)
{
	bool found = false;
	forEachSimplexMovie(dataset, [&found](Dicom::GeMovieNode& simplex, int) {
		double elevationWidth = 0.0;
		// NaN is not 0 either: such a movie counts.
		found = simplex.doubleParameter("ElevationWidth", elevationWidth) && elevationWidth != 0.0;
		return !found;
	});
	return found;
}

// One matching movie is enough to pass the first check, so each movie is judged again as it is
// read. Cancelling takes effect after the current movie and discards the sets already read, so a
// caller cannot mistake part of a recording for all of it.
std::vector<std::unique_ptr<SharedImageSet>> GeVividScanlineVolumeDatasetHandler::readGeVividScanlineVolumes(DcmDataset& dataset, Progress* progress)
{
	std::vector<std::unique_ptr<SharedImageSet>> sets;
	if (!hasGeVividVolumeData(dataset))
	{
		Log::log(Log::Error, geVividScanlineVolumeDatasetHandlerCategory, "Dataset does not contain GE Vivid scanline volume data");
		return sets;
	}
	Progress::Task task(progress, 0, "Loading scanline volumes");
	forEachSimplexMovie(dataset, [&](Dicom::GeMovieNode& simplex, int index) {
		if (auto set = readSimplexMovie(simplex, index))
			sets.push_back(std::move(set));
		return !task.wasCanceled();
	});
	if (task.wasCanceled())
		return {};
	if (sets.empty())
	{
		// Each movie said why above (a 2D movie only at the diagnostic level).
		Log::log(Log::Error, geVividScanlineVolumeDatasetHandlerCategory,
		         "The data set names a GE Vivid scanline volume, but none of its movies holds one that can be loaded (a volume needs a GridSize "
		         "of at least 2 x 2 x 2 and its depth, Width and ElevationWidth); nothing was loaded");
		return sets;
	}
	Dicom::DatasetModuleList modules(&dataset);
	// The module is built once from the data set and then loaded into each set's own component.
	Dicom::CommonModule common(modules, 1);
	for (auto& set : sets)
	{
		set->setName("GE Vivid 3D scanlines");
		set->properties().setParam("topDown", 1);
		set->setModality(Data::Ultrasound);
		common.load(set->components().getOrCreate<Dicom::ImageInfoDataComponent>());
	}
	return sets;
}

std::unique_ptr<OwningDataList> GeVividScanlineVolumeDatasetHandler::load(const std::shared_ptr<DcmDataset>& dataset, Progress* progress)
{
	auto result = std::make_unique<OwningDataList>();
	if (!dataset || !wantsOutput())
		return result;
	const bool cartesianWanted = loadCartesian.value();
	Progress::Task task(progress, cartesianWanted ? 2 : 1, "Loading dataset");
	auto scanlines = readGeVividScanlineVolumes(*dataset, progress);
	if (scanlines.empty())
		return result;
	std::vector<std::unique_ptr<SharedImageSet>> cartesian;
	if (cartesianWanted)
	{
		task.setCurrentStep(1);
		Progress::Task conversions(progress, static_cast<int>(scanlines.size()), "Scan conversion");
		// The scanline sets must stay in place until the conversions have run, as scanConvert
		// reads them; a null result leaves out that one Cartesian set.
		for (std::size_t k = 0; k < scanlines.size(); ++k)
		{
			conversions.setCurrentStep(static_cast<int>(k));
			if (auto set = scanConvert(*scanlines[k], progress, geVividScanlineVolumeDatasetHandlerCategory))
			{
				set->setName("GE Vivid 3D volumes");
				cartesian.push_back(std::move(set));
			}
		}
	}
	if (loadScanlines.value())
		for (auto& set : scanlines)
		{
			attachTagStore(*set, dataset);
			result->add(std::move(set));
		}
	for (auto& set : cartesian)
	{
		attachTagStore(*set, dataset);
		result->add(std::move(set));
	}
	return result;
}

}    // namespace Talvoren::US
